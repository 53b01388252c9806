// Entry points, handle checks, the library's state and control information.
#include <bit>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "backends.h"
#include "helpers.h"
#include "msgapi_internal.h"
#include "msgenv.h"
#include "util/env.h"

// Sends opens and checks to the Squish, JAM or *.MSG back end and holds what they share: the
// settings, the last error, the text of a failed open and the Env in use. NewMsgArea stamps an
// area with the identifier that the handle checks look for later. The rest works on strings: it
// cleans header fields and converts control information between kludge lines at the start of a
// text and fields set off by 0x01. The shared state is plain global data without a lock.
MsgApiSettings mi;
// Set here for a bad handle or a null area name and not reset on success, so it means something
// only after a call that reported a failure.
uint16_t msgapierr = 0;

uint16_t MsgGetError(void) {
    return msgapierr;
}

namespace {
std::string open_failure;
}  // namespace

// The pointer leads into open_failure itself and holds only until the next MsgOpenArea or
// _MsgSetOpenFailure. A caller that needs the text for longer must copy it.
const char* MsgOpenFailure(void) {
    return open_failure.c_str();
}

void _MsgSetOpenFailure(std::string text) {
    open_failure = std::move(text);
}

// Fills in only what is the same for a new area of any back end. Message counts, high water and
// open_messages start at 0 and are left to the back end.
MsgAreaPtr NewMsgArea(uint16_t area_type, const MsgOps* operations,
                      std::unique_ptr<MsgAreaData> data) {
    MsgAreaPtr area(new MsgArea{});
    area->identifier = MSGAREA_ID;
    area->record_length = 36;
    area->area_type = area_type;
    area->header_size = XMSG_SIZE;
    area->operations = operations;
    area->format_data = data.release();
    return area;
}

void DeleteMsgArea(MsgArea* area) {
    if (!area) return;
    area->identifier = 0;
    delete area->format_data;
    delete area;
}

namespace {
Env* msg_env = nullptr;
}  // namespace

// Keeps the bare pointer, so the Env must outlive its use here. Passing nullptr goes back to
// Env::Default().
void MsgSetEnv(Env* env) {
    msg_env = env;
}

Env* MsgEnv() {
    return msg_env ? msg_env : Env::Default();
}

// Null settings count as all zeros. The values are copied into mi, so the caller's struct is not
// needed after the call, and spare becomes 0 whatever was passed.
int32_t MsgOpenApi(const MsgApiSettings* settings) {
    static const MsgApiSettings none;
    if (!settings) settings = &none;
    mi.version = settings->version;
    mi.default_zone = settings->default_zone;
    mi.spare = 0;
    return 0;
}

// Releases nothing: areas still open stay open, and mi keeps its settings.
int32_t MsgCloseApi(void) {
    return 0;
}

void MsgFree(void* p) {
    std::free(p);
}

MsgArea* MsgOpenArea(const char* name, uint16_t mode, uint16_t type) {
    // Cleared before anything can fail, so a text left by an earlier open is not taken for the
    // reason of this one.
    open_failure.clear();
    if (!name) {
        msgapierr = ErrNoEntry;
        return nullptr;
    }
    // The bits are tested in a fixed order and other bits are ignored: TypeSquish | TypeEcho
    // (0x82) opens Squish. A type with neither the Squish nor the JAM bit goes to the *.MSG back
    // end. MsgValidate must choose in the same order.
    if (type & TypeSquish) return SquishOpenArea(name, mode, type);
    if (type & TypeJam) return JamOpenArea(name, mode, type);
    return SdmOpenArea(name, mode, type);
}

int16_t MsgValidate(uint16_t type, const char* name) {
    if (!name) return 0;
    if (type & TypeSquish) return SquishValidate(name);
    if (type & TypeJam) return JamValidate(name);
    return SdmValidate(name);
}

int InvalidMh(const MsgArea* area) {
    if (area && area->identifier == MSGAREA_ID) return 0;
    msgapierr = ErrBadHandle;
    return 1;
}

// Looks at the message's own identifier before following owner_area, then requires the area to
// pass as well. Like InvalidMh it returns 1 for a bad handle, so callers can write the check as a
// plain if.
int InvalidMsgh(const MsgHandle* msg) {
    if (msg && msg->identifier == MSGHANDLE_ID && !InvalidMh(msg->owner_area)) return 0;
    msgapierr = ErrBadHandle;
    return 1;
}

char* StripNasties(char* text) {
    // Read as unsigned, since a plain char may be signed and would make letters from 0x80 up
    // negative, and so below 0x20.
    for (unsigned char* p = reinterpret_cast<unsigned char*>(text); *p; ++p)
        if (*p < 0x20) *p = ' ';
    return text;
}

namespace {

// StripNasties on a field that holds its NUL, eight bytes at a time: names
// and subjects seldom hold a byte below 0x20, and every header read passes
// here. Reads nothing past the field.
template <size_t N>
void StripField(char (&f)[N]) {
    size_t i = 0;
    while (i + 8 <= N) {
        uint64_t w;
        // Copied rather than read through a cast because i can stand at any offset after a
        // replacement, so the eight bytes need not be aligned.
        std::memcpy(&w, f + i, 8);
        // Not zero exactly when some byte is below 0x20 (a NUL among them);
        // its lowest bit marks the first such byte (a borrow reaches only
        // the bytes above it).
        const uint64_t low = (w - 0x2020202020202020u) & ~w & 0x8080808080808080u;
        // Bytes from 0x80 up do not count as low, since ~w masks them out, so a word of ordinary
        // or accented letters is skipped whole.
        if (low == 0) {
            i += 8;
            continue;
        }
        if constexpr (std::endian::native != std::endian::little) break;  // byte by byte
        // The mark is the top bit of its byte, so dividing by 8 gives the byte's index: a tab in
        // byte 2 sets bit 23, and 23 / 8 = 2. This needs the first byte in the lowest bits, hence
        // the little-endian test above.
        i += static_cast<size_t>(std::countr_zero(low)) / 8;
        if (f[i] == '\0') return;
        f[i++] = ' ';
    }
    // Handles what is left when fewer than eight bytes remain, such as the last 4 of a 36-byte
    // name with no low byte before them, and the whole rest of the field on a big-endian machine.
    for (; i < N && f[i]; ++i)
        if (static_cast<unsigned char>(f[i]) < 0x20) f[i] = ' ';
}

}  // namespace

void XmsgClean(Xmsg* msg) {
    // A field stored full loses its last character: 36 letters of a name become 35. The date is
    // only terminated, not stripped.
    msg->from_name[sizeof msg->from_name - 1] = '\0';
    msg->to_name[sizeof msg->to_name - 1] = '\0';
    msg->subject[sizeof msg->subject - 1] = '\0';
    msg->date_text[sizeof msg->date_text - 1] = '\0';
    StripField(msg->from_name);
    StripField(msg->to_name);
    StripField(msg->subject);
}

// ---------------------------------------------------------------------------
// Control information

const char intl[] = "INTL";
const char fmpt[] = "FMPT";
const char topt[] = "TOPT";
// The five characters are also written as a plain 5 in _CopyToBuf and CvtCtrlToKludge, which must
// change along with this text.
const char area_colon[] = "AREA:";

namespace {

bool IsLineEnd(char c) {
    return c == '\r' || c == '\n' || c == '\x8d';
}

}  // namespace

// Counts and writes in the same steps, so a first call with a null out gives the size for the
// second. For "\x01PID: X\rHi" the count is 1 for the leading 0x01, 6 for the field, 1 for the
// separator and 1 for the NUL, 9 in all, and rest points at "Hi".
size_t _CopyToBuf(const char* text, size_t size, char* out, const char** rest) {
    const char* p = text;
    const char* const end = text + size;
    auto at_end = [&] { return p == end || *p == '\0'; };
    char* o = out;
    size_t count = 1;
    if (o) *o++ = '\x01';
    while (!at_end() && IsLineEnd(*p)) ++p;
    for (;;) {
        if (at_end()) break;
        if (*p == '\x01') {
            // Skips the line's own 0x01, as the one before this field is already written. "AREA:"
            // is not skipped, so the tag stays part of its field.
            ++p;
        } else if (size_t(end - p) < 5 || std::memcmp(p, area_colon, 5) != 0) {
            break;
        }
        while (!at_end() && !IsLineEnd(*p)) {
            if (o) *o++ = *p;
            ++p;
            ++count;
        }
        if (o) *o++ = '\x01';
        ++count;
        while (!at_end() && IsLineEnd(*p)) ++p;
    }
    ++count;
    if (o) {
        *o = '\0';
        // Each field is followed by the 0x01 of a possible next one. The last of them has no field
        // behind it and is blanked, which also turns a text without kludges into an empty string.
        if (o[-1] == '\x01') o[-1] = '\0';
    }
    if (rest) *rest = p;
    return count;
}

size_t _CopyToBuf(const char* text, char* out, const char** rest) {
    return _CopyToBuf(text, std::strlen(text), out, rest);
}

char* CopyToControlBuf(const char* text, size_t size, const char** rest, uint32_t* length) {
    const char* block_end = text;
    // Measures first, then fills a buffer of that size. If the allocation fails, rest and length
    // are left untouched.
    size_t count = _CopyToBuf(text, size, nullptr, nullptr);
    char* buf = static_cast<char*>(std::calloc(count + 20, 1));
    if (!buf) return nullptr;
    _CopyToBuf(text, size, buf, &block_end);
    if (length) {
        // A count smaller than the block is the caller's mistake; it must not
        // wrap round to a huge length.
        size_t taken = size_t(block_end - text);
        *length = taken < *length ? *length - uint32_t(taken) : 0;
    }
    if (rest) *rest = block_end;
    return buf;
}

char* CopyToControlBuf(const char* text, const char** rest, uint32_t* length) {
    // A null text gives an empty control string and leaves length as it was.
    if (!text) text = "";
    return CopyToControlBuf(text, std::strlen(text), rest, length);
}

char* GetCtrlToken(const char* ctrl, const char* name) {
    if (!ctrl || !name) return nullptr;
    const char* p = std::strstr(ctrl, name);
    // Testing p == ctrl first keeps p[-1] from reading ahead of the string.
    if (!p || p == ctrl || p[-1] != '\x01') return nullptr;
    const char* e = std::strchr(p, '\x01');
    size_t len = e ? size_t(e - p) : std::strlen(p);
    char* out = static_cast<char*>(std::malloc(len + 1));
    if (!out) return nullptr;
    std::memcpy(out, p, len);
    out[len] = '\0';
    return out;
}

namespace {

// The text of a field behind its name and separator (its first five bytes),
// or the empty text when the field is shorter.
const char* FieldValue(const char* field) {
    // For "FMPT 7" this is "7"; for a bare "FMPT" it stops at the NUL after four bytes instead of
    // stepping over it.
    return field + strnlen(field, 5);
}

// Sets `*point` from the first field `name` of `ctrl` and removes those fields.
void ApplyPointField(char* ctrl, const char* name, uint16_t* point) {
    char* field = GetCtrlToken(ctrl, name);
    if (!field) return;
    *point = ParseNumber16(FieldValue(field));
    std::free(field);
    RemoveFromCtrl(ctrl, name);
}

}  // namespace

void ConvertControlInfo(char* ctrl, NetAddress* orig, NetAddress* dest) {
    if (!ctrl || !orig || !dest) return;
    if (char* field = GetCtrlToken(ctrl, intl)) {
        const char* text = FieldValue(field);
        // Works on copies, so a field whose addresses do not fit changes nothing in the header.
        // INTL names the destination first, then the origin: "INTL 2:5020/1 1:5030/2".
        NetAddress d = *dest;
        NetAddress o = *orig;
        Parse_NetNode(text, &d.zone, &d.net, &d.node, &d.point);
        const char* space = std::strchr(text, ' ');
        Parse_NetNode(space ? space + 1 : text + std::strlen(text), &o.zone, &o.net, &o.node,
                      &o.point);
        // text and space point into field, so it is freed only after both addresses are parsed.
        std::free(field);
        // Net and node of both addresses must match the header's before zone and point are taken
        // over. Otherwise the field stays in ctrl.
        if (d.net == dest->net && d.node == dest->node && o.net == orig->net &&
            o.node == orig->node) {
            *dest = d;
            *orig = o;
            RemoveFromCtrl(ctrl, intl);
        }
    }
    // Runs after INTL, so a point given by FMPT or TOPT replaces one taken from there.
    ApplyPointField(ctrl, fmpt, &orig->point);
    ApplyPointField(ctrl, topt, &dest->point);
}

char* CvtCtrlToKludge(const char* ctrl) {
    if (!ctrl) ctrl = "";
    // Each field can grow by one byte, its CR, so the count of 0x01 bytes is added to the length.
    // "\x01PID: X\x01AREA:E" becomes "\x01PID: X\rAREA:E\r".
    char* out = static_cast<char*>(std::malloc(NumKludges(ctrl) + std::strlen(ctrl) + 20));
    if (!out) return nullptr;
    char* o = out;
    const char* p = ctrl;
    // A string that does not start with 0x01 gives an empty result, and a lone 0x01 at the end
    // gives no line.
    while (*p == '\x01' && p[1] != '\0') {
        ++p;
        if (std::strncmp(p, area_colon, 5) != 0) *o++ = '\x01';
        while (*p && *p != '\x01') *o++ = *p++;
        *o++ = '\r';
    }
    *o = '\0';
    return out;
}

void RemoveFromCtrl(char* ctrl, const char* name) {
    if (!ctrl || !name) return;
    // One pass that keeps the other fields: removing field by field would
    // move the rest of a large block once per field.
    size_t len = std::strlen(name);
    // w never gets ahead of r, so the kept bytes can be moved down within the same buffer.
    char* w = ctrl;
    const char* r = ctrl;
    while (*r) {
        // Compares only the start of the field, and drops its 0x01 with it: removing FMPT from
        // "\x01FMPT 7\x01PID: X" leaves "\x01PID: X".
        if (*r == '\x01' && std::strncmp(r + 1, name, len) == 0) {
            ++r;
            while (*r && *r != '\x01') ++r;
            continue;
        }
        *w++ = *r++;
    }
    *w = '\0';
}

// CvtCtrlToKludge sizes its buffer by this count, so it must not come out lower than the number of
// fields.
size_t NumKludges(const char* ctrl) {
    size_t n = 0;
    if (ctrl)
        for (; *ctrl; ++ctrl) n += (*ctrl == '\x01');
    return n;
}

namespace {

// By the area's table: another program's area may carry data of its own.
int32_t ThroughOpened(MsgHandle* msg, int32_t (*squish)(MsgHandle*), int32_t (*sdm)(MsgHandle*),
                      int32_t (*jam)(MsgHandle*)) {
    if (InvalidMsgh(msg) || InvalidMh(msg->owner_area)) return -1;
    const MsgOps* ops = msg->owner_area->operations;
    if (ops == &sq_funcs) return squish(msg);
    if (ops == &sdm_funcs) return sdm(msg);
    if (ops == &jam_funcs) return jam(msg);
    // An area with a table other than these three is answered like a bad handle, and none of the
    // back ends gets to see it.
    msgapierr = ErrBadHandle;
    return -1;
}

}  // namespace

int32_t MsgCheckOpened(MsgHandle* msg) {
    return ThroughOpened(msg, SquishCheckOpened, SdmCheckOpened, JamCheckOpened);
}

int32_t MsgKillOpened(MsgHandle* msg) {
    return ThroughOpened(msg, SquishKillOpened, SdmKillOpened, JamKillOpened);
}
