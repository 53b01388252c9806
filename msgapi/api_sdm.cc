// *.MSG back end (not yet present: opening fails with ErrNoEntry).
#include "backends.h"

MsgArea* SdmOpenArea(const char*, uint16_t, uint16_t) {
    msgapierr = ErrNoEntry;
    return nullptr;
}

int16_t SdmValidate(const char*) { return 0; }
