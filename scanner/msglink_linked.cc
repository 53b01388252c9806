// The message-base library linked into the program.
#include "msgenv.h"
#include "scanner/msglink.h"

namespace msglink {

// Succeeds at once and leaves the caller's text pointer untouched: these entry points are bound
// when the program is linked, so there is nothing to look up at run time.
bool Load(const char**) {
    return true;
}

MsgArea* MsgOpenArea(const char* name, uint16_t mode, uint16_t type) {
    // The leading `::` picks the library's function; without it the name would resolve to this
    // wrapper, which would call itself without end.
    return ::MsgOpenArea(name, mode, type);
}

int32_t MsgOpenApi(const MsgApiSettings* settings) {
    return ::MsgOpenApi(settings);
}

int32_t MsgCloseApi() {
    return ::MsgCloseApi();
}

char* CopyToControlBuf(const char* text, const char** rest, uint32_t* length) {
    return ::CopyToControlBuf(text, rest, length);
}

char* GetCtrlToken(const char* ctrl, const char* name) {
    return ::GetCtrlToken(ctrl, name);
}

int MsgIsHighWaterMark(const Xmsg* header) {
    return ::MsgIsHighWaterMark(header);
}

int MsgListedFileOf(MsgArea* area, uint32_t msgn, MsgListedFile* out) {
    return ::MsgListedFileOf(area, msgn, out);
}

int MsgFileAsRead(MsgHandle* msg, MsgListedFile* out) {
    return ::MsgFileAsRead(msg, out);
}

int MsgListedLookOf(MsgArea* area, uint32_t msgn, MsgFileLook* out) {
    return ::MsgListedLookOf(area, msgn, out);
}

int MsgLookAsRead(MsgHandle* msg, MsgFileLook* out) {
    return ::MsgLookAsRead(msg, out);
}

int32_t MsgCheckOpened(MsgHandle* msg) {
    return ::MsgCheckOpened(msg);
}

int32_t MsgKillOpened(MsgHandle* msg) {
    return ::MsgKillOpened(msg);
}

uint16_t MsgGetError() {
    return ::MsgGetError();
}

const char* MsgOpenFailure() {
    return ::MsgOpenFailure();
}

// Hands the run's Env to the library; nalo_main sets it before the API is opened and passes null
// once the areas are closed.
void MsgSetEnv(Env* env) {
    ::MsgSetEnv(env);
}

}  // namespace msglink
