// *.MSG back end: an area is a directory, each message a file "<n>.msg" in it
// holding a 190-byte stored header (Fmsg) and the text. Message 1 carries the
// area's high-water mark.
//
// A message file is complete before it carries its name. A created message is
// written into a temporary file beside (see beside.h) and named when its text
// reaches the length its first write declared, else when it is closed: a new
// message with renameat2(RENAME_NOREPLACE) or link(2), so that it never
// replaces a file another program made meanwhile (it takes the next number
// instead); a replacement of a given number, like a rewrite of a stored
// message, with rename(2) over the old file, which stays whole until then. A
// failed write removes the temporary file. So a stop leaves at most a
// temporary file, which no scan takes for a message and the first write into
// the area after its writer has gone removes.
#ifndef NALO_MSGAPI_API_SDM_H
#define NALO_MSGAPI_API_SDM_H

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "msgapi_internal.h"
#include "util/fd.h"

// ---------------------------------------------------------------------------
// The stored header of a message file (FTS-0001 layout; the eight bytes at
// offset 176 hold the written and arrived stamps).

struct Fmsg {
    char from_name[36] = {};
    char to_name[36] = {};
    char subject[72] = {};
    char date_text[20] = {};
    uint16_t times_read = 0;  // origin point when cost is its complement
    uint16_t dest_node = 0;
    uint16_t orig_node = 0;
    uint16_t cost = 0;
    uint16_t orig_net = 0;
    uint16_t dest_net = 0;
    DosStamp written;
    DosStamp arrived;
    uint16_t reply_to = 0;
    uint16_t attributes = 0;
    uint16_t next_reply = 0;
};

constexpr size_t FMSG_SIZE = 190;
// The longest kludge block at the start of a message text that is taken as
// control information; a longer one is left in the text.
constexpr size_t SDM_MAX_KLUDGE_BLOCK = 1024 * 1024;
// The first read of a message file: the whole of nearly every message.
constexpr size_t SDM_FIRST_READ = 16 * 1024;

// Bytes that a read fills.
using ReadBuffer = std::vector<char, UninitAllocator<char>>;
using FmsgBytes = std::array<uint8_t, FMSG_SIZE>;

FmsgBytes FmsgEncode(const Fmsg& msg);
Fmsg FmsgDecode(std::span<const uint8_t, FMSG_SIZE> in);

void Init_Xmsg(Xmsg* msg);
void Convert_Fmsg_To_Xmsg(Fmsg* fmsg, Xmsg* msg, uint16_t default_zone);
void Convert_Xmsg_To_Fmsg(const Xmsg* msg, Fmsg* fmsg);

// Hands the INTL, FMPT and TOPT lines the header needs (each 0x01 ... CR) to
// `out`, leaving out any whose field already stands in `existing` (may be
// null). Returns the bytes of the lines produced.
uint32_t WriteZPInfo(const Xmsg* msg, const std::function<void(std::string_view)>& out,
                     const char* existing);

// ---------------------------------------------------------------------------
// Area and message state

// Sender and addressee of the high-water-mark message.
extern const char hwm_from[];
// Its text, with the terminating NUL that is stored as well.
extern const char msgbody[];
constexpr size_t MSGBODY_SIZE = 177;

struct SdmAreaData : MsgAreaData {
    Env* env = nullptr;             // every file operation of the area goes through it
    std::string dir_path;           // the area directory, ending in '/'
    std::vector<uint32_t> numbers;  // message numbers 1-65535, ascending, each once
    // The listing's look at "<n>.msg" of listed numbers, ascending by
    // number; a file the library writes or removes is dropped from it.
    std::vector<std::pair<uint32_t, MsgFileLook>> listed;
    uint16_t high_water_dirty = 0;
    bool swept = false;  // temporary files of gone writers removed since open
    // The mark another program keeps in message 1 (see MsgIsHighWaterMark),
    // noted when message 1 is read for the mark; new numbers go above it.
    uint32_t foreign_mark = 0;
    bool read_only = false;  // opened with AreaOpenReadOnly: no change at all
};

struct FreeDeleter {
    void operator()(char* p) const { std::free(p); }
};
using CtrlPtr = std::unique_ptr<char, FreeDeleter>;

struct SdmMsgHandle : MsgHandle {
    uint32_t number = 0;
    uint32_t position = 0;
    int32_t ctrl_length = -1;  // with the NUL; -1 while not known
    CtrlPtr ctrl_info;         // as delivered (zone and point fields gone once applied)
    CtrlPtr ctrl_original;     // as stored, for applying zone and point fields again
    int64_t text_length = -1;  // bytes behind the header; -1 while not known
    uint32_t text_start = 0;   // first byte of the text behind the kludge block
    uint16_t zone_kludge_length = 0;
    bool created = false;  // opened with OpenCreate
    // A created message is written into this temporary file until it gets its
    // name; empty once named.
    std::string temp_path;
    bool replaces = false;      // created with a number: named over that file
    bool was_listed = false;    // that number was a message before
    bool failed = false;        // a write failed: the message is given up
    bool readable = false;      // fd is open for reading
    bool writable = false;      // opened for writing
    uint64_t total_length = 0;  // text length the first write declared
    uint64_t text_written = 0;  // text bytes written through the handle
    // The start of the file as first read (header, kludge block and leading
    // text), served again to the reads that follow; dropped by a write.
    ReadBuffer head;
    bool head_is_whole = false;  // the file ends where `head` ends
    // The file as it stood right after `head` was read at open, when that
    // read took it whole (MsgFileAsRead); dropped by a write.
    std::optional<MsgFileLook> as_read;
    // The stored header as last read or written through this handle, and the
    // header record that stood for it: a header write keeps the stored bytes
    // of every field the caller left as it was.
    bool header_known = false;
    FmsgBytes stored_header{};
    Xmsg known_header;
    Fd fd;
    // The file a stored message's handle opened, as it was then: a change
    // through the handle acts only while the message's name still names that
    // file, unchanged, since another program may have removed or replaced it.
    struct OpenedFile {
        dev_t dev;
        ino_t ino;
        off_t size;
        struct timespec modified;
    };
    std::optional<OpenedFile> opened;
};

// The path of message `n`: "<dir_path><n>.msg".
std::string SdmMsgPath(const SdmAreaData& data, uint32_t n);

// Rebuilds the area's number list from the directory: 1 on success, 0 on
// failure.
[[nodiscard]] int _SdmRescanArea(MsgArea* area);
// The library changed the file of number n: the listing's look at it no
// longer holds.
void _SdmForgetListed(SdmAreaData& data, uint32_t n);
// Reads the start of a message file into h->head (SDM_FIRST_READ bytes at
// most): 0, or -1 with errno when the file cannot be read.
int _SdmReadHead(SdmMsgHandle* h, const Fd& fd);

// Gives a created message its name: 0, or -1 (the message is given up).
int32_t _SdmNameMessage(SdmMsgHandle* h);
// Gives up a created message not yet named: its temporary file goes, and so
// does the number it took.
void _SdmAbandon(SdmMsgHandle* h);
// Removes the temporary files gone writers left, once per open area.
void _SdmSweep(MsgArea* area);

// ---------------------------------------------------------------------------
// The operations

[[nodiscard]] int32_t SdmCloseArea(MsgArea* area);
[[nodiscard]] MsgHandle* SdmOpenMsg(MsgArea* area, uint16_t mode, int32_t msgn);
[[nodiscard]] int32_t SdmCloseMsg(MsgHandle* msg);
[[nodiscard]] int32_t SdmReadMsg(MsgHandle* msg, Xmsg* header, uint32_t offset, uint32_t bytes,
                                 char* text, uint32_t ctrl_size, char* ctrl);
[[nodiscard]] int32_t SdmWriteMsg(MsgHandle* msg, uint16_t append, const Xmsg* header,
                                  const char* text, uint32_t text_len, uint32_t total_len,
                                  uint32_t ctrl_len, const char* ctrl);
[[nodiscard]] int32_t SdmKillMsg(MsgArea* area, uint32_t msgn);
// Whether the name of the message opened through `h` still names the file
// opened, unchanged: 0, or -1 with ErrNoEntry (gone) or ErrChanged.
[[nodiscard]] int32_t _SdmStillOpened(SdmMsgHandle* h);
// The file as the handle opened it.
SdmMsgHandle::OpenedFile _SdmOpenedFile(const struct stat& st);
// The look at a file that the listing and a whole first read hand out.
MsgFileLook _SdmLookOf(const struct stat& st);
[[nodiscard]] int32_t SdmCheckOpened(MsgHandle* msg);
[[nodiscard]] int32_t SdmKillOpened(MsgHandle* msg);
[[nodiscard]] int32_t SdmLock(MsgArea* area);
[[nodiscard]] int32_t SdmUnlock(MsgArea* area);
[[nodiscard]] int32_t SdmSetCurPos(MsgHandle* msg, uint32_t pos);
uint32_t SdmGetCurPos(MsgHandle* msg);
uint32_t SdmMsgnToUid(MsgArea* area, uint32_t msgn);
uint32_t SdmUidToMsgn(MsgArea* area, uint32_t uid, uint16_t kind);
uint32_t SdmGetHighWater(MsgArea* area);
[[nodiscard]] int32_t SdmSetHighWater(MsgArea* area, uint32_t msgn);
uint32_t SdmGetTextLen(MsgHandle* msg);
uint32_t SdmGetCtrlLen(MsgHandle* msg);

// Gathers the control information of a message not yet read: 0, or -1 when
// the read failed.
[[nodiscard]] int32_t _Grab_Clen(MsgHandle* msg);

// The sixteen operations in slot order.
extern const MsgOps sdm_funcs;

// The *.MSG handle behind `msg`, or null: a handle of another back end's area
// is refused, not misread.
inline SdmMsgHandle* SdmHandleOf(MsgHandle* msg) {
    if (!msg || msg->identifier != MSGHANDLE_ID || !msg->owner_area ||
        msg->owner_area->operations != &sdm_funcs)
        return nullptr;
    return static_cast<SdmMsgHandle*>(msg);
}

#endif
