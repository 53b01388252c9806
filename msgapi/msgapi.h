// Message-base library: one interface over Squish bases and *.MSG directories.
//
// An area is opened with MsgOpenArea, which picks the back end from the type
// bits and returns a MsgArea. Everything after that goes through the area's
// operation table (area->operations), a MsgOps of sixteen operations in a
// fixed slot order. The library never prints and never ends the process:
// failures come back as results, with the reason in msgapierr.
//
// Ownership: handles belong to the library from open to close. Headers,
// texts and control buffers passed in belong to the caller. Memory that the
// library hands to the caller (the results of CopyToControlBuf, GetCtrlToken
// and CvtCtrlToKludge) is allocated with malloc and the caller releases it with
// free(); MsgFree is the same call for programs that load the shared library.
#ifndef NALO_MSGAPI_MSGAPI_H
#define NALO_MSGAPI_MSGAPI_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#define MSGAPI_EXPORT __attribute__((visibility("default")))

// ---------------------------------------------------------------------------
// Addresses and the message header

struct NetAddress {
    uint16_t zone = 0;
    uint16_t net = 0;
    uint16_t node = 0;
    uint16_t point = 0;
    friend bool operator==(const NetAddress&, const NetAddress&) = default;
};

// Attribute bits of Xmsg::attributes (only the low 16 bits are stored).
constexpr uint32_t AttrPrivate = 0x0001;
constexpr uint32_t AttrCrash = 0x0002;
constexpr uint32_t AttrRead = 0x0004;
constexpr uint32_t AttrSent = 0x0008;
constexpr uint32_t AttrFile = 0x0010;
constexpr uint32_t AttrInTransit = 0x0020;
constexpr uint32_t AttrOrphan = 0x0040;
constexpr uint32_t AttrKillSent = 0x0080;
constexpr uint32_t AttrLocal = 0x0100;
constexpr uint32_t AttrHold = 0x0200;
constexpr uint32_t AttrFileRequest = 0x0800;
constexpr uint32_t AttrReceiptRequest = 0x1000;
constexpr uint32_t AttrIsReceipt = 0x2000;
constexpr uint32_t AttrAuditRequest = 0x4000;
constexpr uint32_t AttrUpdateRequest = 0x8000;

// A DOS packed date and time: date in the first word, time in the second.
struct DosStamp {
    uint16_t date = 0;  // day bits 0-4, month bits 5-8, year-1980 bits 9-15
    uint16_t time = 0;  // seconds/2 bits 0-4, minutes bits 5-10, hour bits 11-15
    friend bool operator==(const DosStamp&, const DosStamp&) = default;
};

// The message header. Squish stores it verbatim as 238 bytes in each frame,
// so its stored form is a file format: see XmsgEncode / XmsgDecode.
struct Xmsg {
    uint32_t attributes = 0;
    char from_name[36] = {};
    char to_name[36] = {};
    char subject[72] = {};
    NetAddress orig_addr;
    NetAddress dest_addr;
    DosStamp written;
    DosStamp arrived;
    uint16_t spare_word = 0;
    uint32_t reply_to = 0;
    uint32_t replies[10] = {};
    char date_text[20] = {};
};

constexpr size_t XMSG_SIZE = 238;
using XmsgBytes = std::array<uint8_t, XMSG_SIZE>;

void XmsgEncode(const Xmsg& msg, std::span<uint8_t, XMSG_SIZE> out);
XmsgBytes XmsgEncode(const Xmsg& msg);
Xmsg XmsgDecode(std::span<const uint8_t, XMSG_SIZE> in);

// ---------------------------------------------------------------------------
// Types, modes, special numbers, lookup kinds and error codes

constexpr uint16_t TypeSdm = 0x01;
constexpr uint16_t TypeSquish = 0x02;
constexpr uint16_t TypeEcho = 0x80;

constexpr uint16_t AreaOpenExisting = 0;
constexpr uint16_t AreaCreate = 1;
constexpr uint16_t AreaCreateIfMissing = 2;

constexpr uint16_t OpenCreate = 0;
constexpr uint16_t OpenRead = 1;
constexpr uint16_t OpenWrite = 2;
constexpr uint16_t OpenReadWrite = 3;

constexpr int32_t MsgCurrent = -1;
constexpr int32_t MsgPrevious = -2;
constexpr int32_t MsgNext = -3;

constexpr uint16_t MatchExact = 0;
constexpr uint16_t MatchAtOrAbove = 1;
constexpr uint16_t MatchAtOrBelow = 2;

constexpr uint16_t ErrNone = 0;
constexpr uint16_t ErrBadHandle = 1;
constexpr uint16_t ErrBadFile = 2;
constexpr uint16_t ErrNoMemory = 3;
constexpr uint16_t ErrWriteFailed = 4;
constexpr uint16_t ErrNoEntry = 5;
constexpr uint16_t ErrBadLink = 6;
constexpr uint16_t ErrStillOpen = 7;
constexpr uint16_t ErrLocked = 8;  // another writer held the base for too long

constexpr uint32_t MSGAREA_ID = 0x0201414D;    // "MA\x01\x02"
constexpr uint32_t MSGHANDLE_ID = 0x0302484D;  // "MH\x02\x03"

// ---------------------------------------------------------------------------
// Library state

struct MsgApiSettings {
    uint16_t version = 0;
    uint16_t default_zone = 0;
    uint16_t spare = 0;
};

extern MsgApiSettings mi;
extern uint16_t msgapierr;

// ---------------------------------------------------------------------------
// Handles and the operation table

struct MsgArea;
struct MsgHandle;

// The sixteen operations of a back end, in slot order. Each back end has one
// implementation (Squish: sq_funcs, *.MSG: sdm_funcs); an area dispatches
// through its own back end's table only. A write that fails makes the call
// answer -1 with ErrWriteFailed; CloseArea and CloseMsg then release the
// area or message all the same. Only open messages keep an area open
// (ErrStillOpen).
class MsgOps {
  public:
    virtual ~MsgOps() = default;
    [[nodiscard]] virtual int32_t CloseArea(MsgArea* area) = 0;                                // 0
    [[nodiscard]] virtual MsgHandle* OpenMsg(MsgArea* area, uint16_t mode, int32_t msgn) = 0;  // 1
    [[nodiscard]] virtual int32_t CloseMsg(MsgHandle* msg) = 0;                                // 2
    [[nodiscard]] virtual int32_t ReadMsg(MsgHandle* msg, Xmsg* header, uint32_t offset,       // 3
                                          uint32_t count, char* text, uint32_t ctrl_size,
                                          char* ctrl) = 0;
    [[nodiscard]] virtual int32_t WriteMsg(MsgHandle* msg, uint16_t append,
                                           const Xmsg* header,  // 4
                                           const char* text, uint32_t text_len, uint32_t total_len,
                                           uint32_t ctrl_len, const char* ctrl) = 0;
    [[nodiscard]] virtual int32_t KillMsg(MsgArea* area, uint32_t msgn) = 0;       // 5
    [[nodiscard]] virtual int32_t Lock(MsgArea* area) = 0;                         // 6
    [[nodiscard]] virtual int32_t Unlock(MsgArea* area) = 0;                       // 7
    [[nodiscard]] virtual int32_t SetCurPos(MsgHandle* msg, uint32_t pos) = 0;     // 8
    virtual uint32_t GetCurPos(MsgHandle* msg) = 0;                                // 9
    virtual uint32_t MsgnToUid(MsgArea* area, uint32_t msgn) = 0;                  // 10
    virtual uint32_t UidToMsgn(MsgArea* area, uint32_t uid, uint16_t kind) = 0;    // 11
    virtual uint32_t GetHighWater(MsgArea* area) = 0;                              // 12
    [[nodiscard]] virtual int32_t SetHighWater(MsgArea* area, uint32_t msgn) = 0;  // 13
    virtual uint32_t GetTextLen(MsgHandle* msg) = 0;                               // 14
    virtual uint32_t GetCtrlLen(MsgHandle* msg) = 0;                               // 15
};

// A back end's per-area record (SquishAreaData, SdmAreaData).
struct MsgAreaData {
    virtual ~MsgAreaData() = default;
};

struct MsgArea {
    uint32_t identifier = MSGAREA_ID;
    uint16_t record_length = 36;
    uint16_t area_type = 0;
    uint32_t message_count = 0;
    uint32_t current_message = 0;
    uint32_t highest_message = 0;
    uint32_t high_water = 0;
    uint16_t header_size = XMSG_SIZE;
    uint8_t locked = 0;
    uint8_t echo_flag = 0;
    MsgOps* operations = nullptr;
    std::unique_ptr<MsgAreaData> format_data;
    uint32_t open_messages = 0;  // message handles open on this area
};

// Every back end's message handle begins with this head.
struct MsgHandle {
    MsgArea* owner_area = nullptr;
    uint32_t identifier = MSGHANDLE_ID;
    virtual ~MsgHandle() = default;
};

// ---------------------------------------------------------------------------
// Entry points. The first five keep C linkage and stable names so that a
// program can load the shared library and bind them with dlsym.

extern "C" {
[[nodiscard]] MSGAPI_EXPORT MsgArea* MsgOpenArea(const char* name, uint16_t mode, uint16_t type);
[[nodiscard]] MSGAPI_EXPORT int32_t MsgOpenApi(const MsgApiSettings* settings);
[[nodiscard]] MSGAPI_EXPORT int32_t MsgCloseApi(void);

// Control information out of the kludge block at the start of `text` (see
// the control-information section below). The result is malloc'd and the
// caller frees it; nullptr when memory runs out. `rest` (may be null)
// receives the first byte behind the block; `length` (may be null) is
// reduced by the bytes the block took.
MSGAPI_EXPORT char* CopyToControlBuf(const char* text, const char** rest, uint32_t* length);

// A malloc'd copy of the first field of `ctrl` that begins with `name` (up to
// the next 0x01 or the end), or nullptr. The caller frees it.
MSGAPI_EXPORT char* GetCtrlToken(const char* ctrl, const char* name);

// free() for programs that load the shared library.
MSGAPI_EXPORT void MsgFree(void* p);

// 1 when `header`, read from message 1 of a *.MSG area, is a high-water-mark
// message: this library's, or another program's (a tosser keeps its mark in
// 1.msg of every area, in reply_to). Such a message is no mail.
MSGAPI_EXPORT int MsgIsHighWaterMark(const Xmsg* header);
}

int16_t MsgValidate(uint16_t type, const char* name);
int InvalidMh(const MsgArea* area);
int InvalidMsgh(const MsgHandle* msg);
char* StripNasties(char* text);

// Cleans a header read from storage: NUL into the last byte of from_name,
// to_name, subject and date_text, StripNasties on the names and subject.
void XmsgClean(Xmsg* msg);

// ---------------------------------------------------------------------------
// Control information: a NUL-terminated string of fields, each introduced by
// the byte 0x01 ("\x01MSGID: 1:2/3 1\x01PID: X"). In a message text the same
// fields stand as kludge lines at its start (0x01 ... CR), "AREA:" lines
// without the 0x01. Lengths of control information count the NUL. Every
// function here reads its input only up to its NUL (or the size given) and
// handles control information of any size.

// Names of the zone and point fields and of the echo tag line.
extern const char intl[];        // "INTL"
extern const char fmpt[];        // "FMPT"
extern const char topt[];        // "TOPT"
extern const char area_colon[];  // "AREA:"

// Scans the kludge block at the start of `text` once. Writes the control
// information to `out` when given (which must hold the returned count),
// stores the end of the block through `rest` when given, and returns the
// exact size the control information needs (a leading 0x01 and the NUL
// included).
size_t _CopyToBuf(const char* text, char* out, const char** rest);

// The same over a text of `size` bytes that need not be NUL-terminated
// (scanning also stops at a NUL inside it).
size_t _CopyToBuf(const char* text, size_t size, char* out, const char** rest);
char* CopyToControlBuf(const char* text, size_t size, const char** rest, uint32_t* length);

// Applies the INTL, FMPT and TOPT fields of `ctrl` to the header's origin and
// destination and removes the fields it applied.
void ConvertControlInfo(char* ctrl, NetAddress* orig, NetAddress* dest);

// The fields of `ctrl` as kludge lines, each ended by CR ("AREA:" fields
// without 0x01). malloc'd, the caller frees it; nullptr when memory runs out.
char* CvtCtrlToKludge(const char* ctrl);

// Removes, in place, every field of `ctrl` that begins with `name`.
void RemoveFromCtrl(char* ctrl, const char* name);

// The number of 0x01 bytes in `ctrl`; 0 for nullptr.
size_t NumKludges(const char* ctrl);

#endif
