// The Env the library's file operations go through: an internal setting for
// the program and the tests, not part of the public interface. Programs that
// never set it get plain POSIX.
#ifndef NALO_MSGAPI_MSGENV_H
#define NALO_MSGAPI_MSGENV_H

class Env;

// Areas opened from now on go through `env` (null: the default Env), which
// must outlive them. An open area keeps the Env it was opened with.
void MsgSetEnv(Env* env);

// The Env for an area opened now; never null.
Env* MsgEnv();

#endif
