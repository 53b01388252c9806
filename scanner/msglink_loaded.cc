// The message-base library loaded at run time, as another program would use
// it: libmsgapi.so.1 from the library path (the program's run path first),
// its entry points bound by name.
#include <dlfcn.h>

#include "scanner/msglink.h"

namespace msglink {
namespace {

// Each pointer takes its type from the library's own declaration, so a changed signature shows up
// when the wrappers below are compiled. `decltype` does not evaluate its operand, so naming the
// functions here asks nothing of the linker.
struct Bound {
    decltype(&::MsgOpenArea) open_area = nullptr;
    decltype(&::MsgOpenApi) open_api = nullptr;
    decltype(&::MsgCloseApi) close_api = nullptr;
    decltype(&::CopyToControlBuf) copy_to_control_buf = nullptr;
    decltype(&::GetCtrlToken) get_ctrl_token = nullptr;
    decltype(&::MsgIsHighWaterMark) is_high_water_mark = nullptr;
    decltype(&::MsgListedFileOf) listed_file_of = nullptr;
    decltype(&::MsgFileAsRead) file_as_read = nullptr;
    decltype(&::MsgListedLookOf) listed_look_of = nullptr;
    decltype(&::MsgLookAsRead) look_as_read = nullptr;
    decltype(&::MsgCheckOpened) check_opened = nullptr;
    decltype(&::MsgKillOpened) kill_opened = nullptr;
    decltype(&::MsgGetError) get_error = nullptr;
    decltype(&::MsgOpenFailure) open_failure = nullptr;
};

// The bindings of the one library a process loads.
Bound bound;

// `F` is deduced from the field passed in, which gives the untyped address from `dlsym` its
// signature; a name the library lacks yields null and counts as a failure.
template <typename F>
bool Bind(void* lib, const char* name, F& out) {
    out = reinterpret_cast<F>(::dlsym(lib, name));
    return out != nullptr;
}

}  // namespace

bool Load(const char** why) {
    // A repeated call ends here: `open_area` can stand for the whole set because `bound` is
    // assigned only once every name was found.
    if (bound.open_area) return true;
    // `RTLD_NOW` resolves the library's undefined functions here, so a gap fails the load and not
    // some later call; `RTLD_LOCAL` keeps its symbols out of the lookup for other objects.
    void* lib = ::dlopen("libmsgapi.so.1", RTLD_NOW | RTLD_LOCAL);
    Bound b;
    // The chain stops at the first failure, before another lookup can replace the error text that
    // `dlerror` returns below.
    if (!lib || !Bind(lib, "MsgOpenArea", b.open_area) || !Bind(lib, "MsgOpenApi", b.open_api) ||
        !Bind(lib, "MsgCloseApi", b.close_api) ||
        !Bind(lib, "CopyToControlBuf", b.copy_to_control_buf) ||
        !Bind(lib, "GetCtrlToken", b.get_ctrl_token) ||
        !Bind(lib, "MsgIsHighWaterMark", b.is_high_water_mark) ||
        !Bind(lib, "MsgListedFileOf", b.listed_file_of) ||
        !Bind(lib, "MsgFileAsRead", b.file_as_read) ||
        !Bind(lib, "MsgListedLookOf", b.listed_look_of) ||
        !Bind(lib, "MsgLookAsRead", b.look_as_read) ||
        !Bind(lib, "MsgCheckOpened", b.check_opened) ||
        !Bind(lib, "MsgKillOpened", b.kill_opened) || !Bind(lib, "MsgGetError", b.get_error) ||
        !Bind(lib, "MsgOpenFailure", b.open_failure)) {
        if (why) *why = ::dlerror();
        return false;
    }
    // The library stays open from here on, since these pointers lead into its code.
    bound = b;
    return true;
}

// Like the forwarding wrappers after it, this calls through its pointer without a check, so `Load`
// must have returned true first.
MsgArea* MsgOpenArea(const char* name, uint16_t mode, uint16_t type) {
    return bound.open_area(name, mode, type);
}

int32_t MsgOpenApi(const MsgApiSettings* settings) {
    return bound.open_api(settings);
}

int32_t MsgCloseApi() {
    return bound.close_api();
}

char* CopyToControlBuf(const char* text, const char** rest, uint32_t* length) {
    return bound.copy_to_control_buf(text, rest, length);
}

char* GetCtrlToken(const char* ctrl, const char* name) {
    return bound.get_ctrl_token(ctrl, name);
}

int MsgIsHighWaterMark(const Xmsg* header) {
    return bound.is_high_water_mark(header);
}

int MsgListedFileOf(MsgArea* area, uint32_t msgn, MsgListedFile* out) {
    return bound.listed_file_of(area, msgn, out);
}

int MsgFileAsRead(MsgHandle* msg, MsgListedFile* out) {
    return bound.file_as_read(msg, out);
}

int MsgListedLookOf(MsgArea* area, uint32_t msgn, MsgFileLook* out) {
    return bound.listed_look_of(area, msgn, out);
}

int MsgLookAsRead(MsgHandle* msg, MsgFileLook* out) {
    return bound.look_as_read(msg, out);
}

int32_t MsgCheckOpened(MsgHandle* msg) {
    return bound.check_opened(msg);
}

int32_t MsgKillOpened(MsgHandle* msg) {
    return bound.kill_opened(msg);
}

uint16_t MsgGetError() {
    return bound.get_error();
}

const char* MsgOpenFailure() {
    return bound.open_failure();
}

// Uses no pointer from `bound`, so nalo_main can call it before `Load`; the Env is dropped and
// does not reach the library.
void MsgSetEnv(Env*) {}

}  // namespace msglink
