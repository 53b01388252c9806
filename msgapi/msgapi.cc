// Entry points, handle checks, the library's state and control information.
#include "msgapi.h"

#include <cstdlib>
#include <cstring>

#include "backends.h"

MsgApiSettings mi;
uint16_t msgapierr = 0;

int32_t MsgOpenApi(const MsgApiSettings* settings) {
    mi.version = settings->version;
    mi.default_zone = settings->default_zone;
    mi.spare = 0;
    return 0;
}

int32_t MsgCloseApi(void) {
    return 0;
}

void MsgFree(void* p) {
    std::free(p);
}

MsgArea* MsgOpenArea(const char* name, uint16_t mode, uint16_t type) {
    if (type & TypeSquish) return SquishOpenArea(name, mode, type);
    return SdmOpenArea(name, mode, type);
}

int16_t MsgValidate(uint16_t type, const char* name) {
    if (type & TypeSquish) return SquishValidate(name);
    return SdmValidate(name);
}

int InvalidMh(const MsgArea* area) {
    if (area && area->identifier == MSGAREA_ID) return 0;
    msgapierr = ErrBadHandle;
    return 1;
}

int InvalidMsgh(const MsgHandle* msg) {
    if (msg && msg->identifier == MSGHANDLE_ID && !InvalidMh(msg->owner_area)) return 0;
    msgapierr = ErrBadHandle;
    return 1;
}

char* StripNasties(char* text) {
    for (unsigned char* p = reinterpret_cast<unsigned char*>(text); *p; ++p)
        if (*p < 0x20) *p = ' ';
    return text;
}

void XmsgClean(Xmsg* msg) {
    msg->from_name[sizeof msg->from_name - 1] = '\0';
    msg->to_name[sizeof msg->to_name - 1] = '\0';
    msg->subject[sizeof msg->subject - 1] = '\0';
    msg->date_text[sizeof msg->date_text - 1] = '\0';
    StripNasties(msg->from_name);
    StripNasties(msg->to_name);
    StripNasties(msg->subject);
}

// ---------------------------------------------------------------------------
// Control information

const char intl[] = "INTL";
const char fmpt[] = "FMPT";
const char topt[] = "TOPT";
const char area_colon[] = "AREA:";

size_t _CopyToBuf(const char*, size_t, char*, const char**) {
    return 0;
}
size_t _CopyToBuf(const char* text, char* out, const char** rest) {
    return _CopyToBuf(text, std::strlen(text), out, rest);
}
char* CopyToControlBuf(const char*, size_t, const char**, uint32_t*) {
    return nullptr;
}
char* CopyToControlBuf(const char* text, const char** rest, uint32_t* length) {
    return CopyToControlBuf(text, std::strlen(text), rest, length);
}
char* GetCtrlToken(const char*, const char*) {
    return nullptr;
}
void ConvertControlInfo(char*, NetAddress*, NetAddress*) {}
char* CvtCtrlToKludge(const char*) {
    return nullptr;
}
void RemoveFromCtrl(char*, const char*) {}
size_t NumKludges(const char*) {
    return 0;
}
