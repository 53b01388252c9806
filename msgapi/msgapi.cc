// Entry points, handle checks and the library's state.
#include "msgapi.h"

#include <cstdlib>

#include "backends.h"

MsgApiSettings mi;
uint16_t msgapierr = 0;

int32_t MsgOpenApi(const MsgApiSettings* settings) {
    mi.version = settings->version;
    mi.default_zone = settings->default_zone;
    mi.spare = 0;
    return 0;
}

int32_t MsgCloseApi(void) { return 0; }

void MsgFree(void* p) { std::free(p); }

MsgArea* MsgOpenArea(const char* name, uint16_t mode, uint16_t type) {
    if (type & TypeSquish) return SquishOpenArea(name, mode, type);
    return SdmOpenArea(name, mode, type);
}

int16_t MsgValidate(uint16_t type, const char* name) {
    if (type & TypeSquish) return SquishValidate(name);
    return SdmValidate(name);
}
