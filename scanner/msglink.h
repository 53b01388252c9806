// How the scanner reaches the message-base library: by name only through
// these, and through the operation tables of the areas they open. nalo links
// the library (msglink_linked.cc); nalo-dl loads the shared library at run
// time and binds the same names with dlsym (msglink_loaded.cc), which proves
// that nothing else crosses the boundary.
#ifndef NALO_SCANNER_MSGLINK_H
#define NALO_SCANNER_MSGLINK_H

#include <cstdint>

#include "msgapi.h"

class Env;

namespace msglink {

// Binds the library; false, with the reason in `why`, when it cannot be
// loaded. The linked library is always there.
bool Load(const char** why);

MsgArea* MsgOpenArea(const char* name, uint16_t mode, uint16_t type);
int32_t MsgOpenApi(const MsgApiSettings* settings);
int32_t MsgCloseApi();
char* CopyToControlBuf(const char* text, const char** rest, uint32_t* length);
char* GetCtrlToken(const char* ctrl, const char* name);
int MsgIsHighWaterMark(const Xmsg* header);
int MsgListedFileOf(MsgArea* area, uint32_t msgn, MsgListedFile* out);
int MsgFileAsRead(MsgHandle* msg, MsgListedFile* out);
int MsgListedLookOf(MsgArea* area, uint32_t msgn, MsgFileLook* out);
int MsgLookAsRead(MsgHandle* msg, MsgFileLook* out);
int32_t MsgCheckOpened(MsgHandle* msg);
int32_t MsgKillOpened(MsgHandle* msg);
// The code of the library's last failure.
uint16_t MsgGetError();
// What the last failed open found wrong, naming the file; "" when nothing.
const char* MsgOpenFailure();
// Areas opened from now on go through `env` (null: plain POSIX). A loaded
// library always uses plain POSIX files.
void MsgSetEnv(Env* env);

}  // namespace msglink

#endif
