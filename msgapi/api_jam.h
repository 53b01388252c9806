// JAM back end: the stored records of a JAM base, the per-area and
// per-message records, and the functions the back end's files share.
//
// A base is four files: <name>.jhr holds a 1024-byte base header and then the
// message headers (76 fixed bytes and a block of subfields each), <name>.jdt
// the texts, <name>.jdx one 8-byte record per message number, and <name>.jlr
// the lastread records of a BBS's users, which we create and never write.
// Message numbers are stable: record r holds number base_msg_num + r, and a
// killed message leaves its record empty (a gap), as in *.MSG areas. The UID
// of a message is its number.
//
// Every change runs under an advisory write lock on byte 0 of the .jhr, takes
// in what other programs wrote (the base header and, when it moved, the
// index), and writes data before what points at it:
//   new message:  text appended to .jdt, header appended to .jhr, record
//                 appended to .jdx, base header (active_msgs, mod_counter);
//   replacement,  header appended (after its new text, for a replacement),
//   header that   record moved to the new header, the old one marked deleted
//   changes size: (and its text_len made 0 when the new header took its text
//                 over), base header (mod_counter);
//   header of     written over itself, the record's name CRC when the
//   the same size: addressee changed, base header;
//   kill:         header marked deleted, record emptied, base header.
// So every message is whole and named by its record at every instant but the
// one being changed, and that one reads as it was or as it becomes. A stop
// (kill -9, power) leaves at most the residue of one change, which no reader
// takes for a message:
//   - bytes at the end of .jdt that no header names;
//   - a header at the end of .jhr that no record names (a new message, or
//     the new header of a move, not yet indexed);
//   - a header no record names any more, not yet marked deleted (the old one
//     of a move), which a later header of its number supersedes;
//   - a record that names its own header marked deleted (a kill by the
//     header's bit, which the layout allows and readers skip);
//   - active_msgs one off the records, mod_counter not raised.
// The library completes none of it. A JAM base has no place where a change
// could record its intent, and the same states are what another program
// leaves between its writes, or what damage leaves (a .jdx cut short): a
// guess would mark live messages deleted. Opening and reading never write;
// a change works on the files as they stand, and the residue stays for the
// base doctor (nalofix), which reports it and whose repair indexes a header
// no record names unless a later header of its number supersedes it, and
// counts active_msgs anew.
//
// Before a change appends a header, headers behind the last one a record
// names that hold numbers past the index's end keep those numbers: the index
// grows by empty records over them, and the new message takes the number
// after, so that a header the index lost (damage, or the first of the stops
// above) is superseded by none of ours and the doctor can still index it.
//
// A change that fails in this process (a full disk) takes back what it wrote,
// newest first, from what it knows it wrote; a take-back that fails too
// leaves what a stop at that point leaves.
//
// Numbers: the interface's message numbers are int32_t, and those above
// INT32_MAX read as the special numbers. A base whose records reach above
// INT32_MAX is refused with ErrBadNumbers.
//
// Memory: the index is held in memory, read whole, and a .jdx whose size
// exceeds what it holds on disk by more than JAM_HOLE_WINDOW is refused
// (ErrBadFile), so a sparse or lying index costs no more than that window;
// a header is read only up to 16 MB of subfields; texts are read into the
// caller's buffer and only as far as the .jdt holds them.
//
// The high-water mark has no field in a JAM base: SetHighWater keeps it in
// the open area only, and GetHighWater answers 0 until it is set.
#ifndef NALO_MSGAPI_API_JAM_H
#define NALO_MSGAPI_API_JAM_H

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "msgapi_internal.h"
#include "util/fd.h"

// ---------------------------------------------------------------------------
// Stored records

constexpr uint32_t JAM_BASE_SIZE = 1024;
constexpr uint32_t JAM_FIXED_SIZE = 76;
constexpr uint32_t JAM_SUBFIELD_HEAD = 8;
constexpr uint32_t JAM_INDEX_SIZE = 8;
constexpr uint32_t JAM_LASTREAD_SIZE = 16;
constexpr uint32_t JAM_NONE = 0xFFFFFFFF;  // no password, no CRC, no message
// The most a .jdx may claim beyond the bytes it holds on disk (see above).
constexpr uint64_t JAM_HOLE_WINDOW = 16u << 20;
using JamSignature = std::array<uint8_t, 4>;
constexpr JamSignature JAM_SIGNATURE = {'J', 'A', 'M', 0};

// Attribute bits of a stored header.
namespace jamattr {
constexpr uint32_t Local = 0x00000001, InTransit = 0x00000002, Private = 0x00000004,
                   Read = 0x00000008, Sent = 0x00000010, KillSent = 0x00000020,
                   ArchiveSent = 0x00000040, Hold = 0x00000080, Crash = 0x00000100,
                   Immediate = 0x00000200, Direct = 0x00000400, Gate = 0x00000800,
                   FileRequest = 0x00001000, FileAttach = 0x00002000, TruncFile = 0x00004000,
                   KillFile = 0x00008000, ReceiptReq = 0x00010000, ConfirmReq = 0x00020000,
                   Orphan = 0x00040000, LocalOnly = 0x00800000, Echomail = 0x01000000,
                   Netmail = 0x02000000, Deleted = 0x80000000;
// The message-type bits: a message is one of local-only, echomail or netmail.
constexpr uint32_t Types = LocalOnly | Echomail | Netmail;
}

// Subfield ids.
namespace jamsf {
constexpr uint16_t OAddress = 0, DAddress = 1, SenderName = 2, ReceiverName = 3, MsgId = 4,
                   ReplyId = 5, Subject = 6, Pid = 7, Trace = 8, FtsKludge = 2000, SeenBy2D = 2001,
                   Path2D = 2002, Flags = 2003, TzUtcInfo = 2004;
}

// The base header, the first 1024 bytes of the .jhr. The reserved bytes are
// written as 0 and not read.
struct JamBase {
    JamSignature signature = JAM_SIGNATURE;
    uint32_t date_created = 0;
    uint32_t mod_counter = 0;
    uint32_t active_msgs = 0;
    uint32_t password_crc = JAM_NONE;
    uint32_t base_msg_num = 1;
};
using JamBaseBytes = std::array<uint8_t, JAM_BASE_SIZE>;
void JamBaseEncode(const JamBase& base, std::span<uint8_t, JAM_BASE_SIZE> out);
JamBase JamBaseDecode(std::span<const uint8_t, JAM_BASE_SIZE> in);

// The fixed part of a message header.
struct JamHeader {
    JamSignature signature = JAM_SIGNATURE;
    uint16_t revision = 1;
    uint16_t reserved = 0;
    uint32_t subfield_len = 0;
    uint32_t times_read = 0;
    uint32_t msgid_crc = JAM_NONE;
    uint32_t reply_crc = JAM_NONE;
    uint32_t reply_to = 0;
    uint32_t reply_1st = 0;
    uint32_t reply_next = 0;
    uint32_t date_written = 0;
    uint32_t date_received = 0;
    uint32_t date_processed = 0;
    uint32_t message_number = 0;
    uint32_t attribute = 0;
    uint32_t attribute2 = 0;
    uint32_t text_offset = 0;
    uint32_t text_len = 0;
    uint32_t password_crc = JAM_NONE;
    uint32_t cost = 0;
    bool deleted() const { return (attribute & jamattr::Deleted) != 0; }
};
using JamHeaderBytes = std::array<uint8_t, JAM_FIXED_SIZE>;
void JamHeaderEncode(const JamHeader& header, std::span<uint8_t, JAM_FIXED_SIZE> out);
JamHeader JamHeaderDecode(std::span<const uint8_t, JAM_FIXED_SIZE> in);

// A subfield: u16 id, u16 reserved, u32 length, then the data.
struct JamSubfield {
    uint16_t id = 0;
    uint16_t reserved = 0;
    std::string data;
    friend bool operator==(const JamSubfield&, const JamSubfield&) = default;
};
// Appends the subfield's bytes to `out`.
void JamSubfieldEncode(const JamSubfield& field, std::string* out);
// The subfield at the start of `in`: the bytes it takes, or 0 when `in`
// does not hold a whole one.
size_t JamSubfieldDecode(std::span<const uint8_t> in, JamSubfield* field);

// An index record.
struct JamIndex {
    uint32_t name_crc = JAM_NONE;
    uint32_t header_offset = JAM_NONE;
    // A record with an offset names a message; the empty record has both
    // words all ones.
    bool live() const { return header_offset != JAM_NONE; }
    friend bool operator==(const JamIndex&, const JamIndex&) = default;
};
using JamIndexBytes = std::array<uint8_t, JAM_INDEX_SIZE>;
void JamIndexEncode(const JamIndex& record, std::span<uint8_t, JAM_INDEX_SIZE> out);
JamIndex JamIndexDecode(std::span<const uint8_t, JAM_INDEX_SIZE> in);

// A lastread record of the .jlr (a BBS's; this library never writes them).
struct JamLastread {
    uint32_t user_crc = JAM_NONE;
    uint32_t user_id = JAM_NONE;
    uint32_t last_read = 0;
    uint32_t high_read = 0;
    friend bool operator==(const JamLastread&, const JamLastread&) = default;
};
using JamLastreadBytes = std::array<uint8_t, JAM_LASTREAD_SIZE>;
void JamLastreadEncode(const JamLastread& record, std::span<uint8_t, JAM_LASTREAD_SIZE> out);
JamLastread JamLastreadDecode(std::span<const uint8_t, JAM_LASTREAD_SIZE> in);

// A whole message header: the fixed part and its subfields in stored order.
struct JamMessage {
    JamHeader fixed;
    std::vector<JamSubfield> subfields;
};
// The stored bytes; subfield_len is set from the subfields.
std::string JamMessageEncode(const JamMessage& msg);
// The header whose fixed part begins `in`, when its subfields fill exactly
// subfield_len bytes of it; false otherwise.
bool JamMessageDecode(std::span<const uint8_t> in, JamMessage* msg);

// The CRC of the layout (reflected 0xEDB88320, start 0xFFFFFFFF, no final
// inversion), and the same over a name folded to lower case (A-Z only).
uint32_t JamCrc(std::string_view bytes);
uint32_t JamNameCrc(std::string_view name);

// ---------------------------------------------------------------------------
// The message model

// Dates of the layout are seconds since 1970 of the local clock; the model's
// stamps hold the local clock's fields. 0 and the empty stamp stand for none.
DosStamp JamToDosStamp(uint32_t date);
uint32_t DosStampToJam(DosStamp stamp);
// The local clock now, as a date of the layout.
uint32_t JamNow();

// The header as the model has it (not yet cleaned).
Xmsg JamToXmsg(const JamMessage& msg);
// The kludges as control information, in stored order, without the NUL.
std::string JamControlInfo(const JamMessage& msg);
// The SEEN-BY and PATH lines a text of another format ends with.
std::string JamTextTail(const JamMessage& msg);
// A new message's header from the model: the addresses (with the INTL,
// FMPT and TOPT fields of `ctrl` applied), names, subject, dates,
// attributes and the kludges of `ctrl`. `text` ends before its first NUL,
// and loses the SEEN-BY, PATH and other kludge lines it ends with, which
// become subfields.
JamMessage JamFromModel(const Xmsg& header, const char* ctrl, std::string* text);
// Applies to a stored header what the caller changed from `was` (the header
// as handed out) to `now`; every other byte stays as stored.
void JamApplyChanges(JamMessage* stored, const Xmsg& was, const Xmsg& now);
// The data of the first subfield `id`, or null.
const std::string* JamFind(const JamMessage& msg, uint16_t id);

// ---------------------------------------------------------------------------
// In-memory records

struct JamAreaData : MsgAreaData {
    Env* env = nullptr;  // every file operation of the area goes through it
    std::string open_name;
    bool read_only = false;  // opened with AreaOpenReadOnly: no change at all
    Fd jhr, jdt, jdx;
    JamBase base;                 // as last read or written
    JamBaseBytes base_raw{};      // its bytes, as last read or written
    std::vector<JamIndex> index;  // the .jdx as last read or written
    // What the files showed when the index was last read or written: the
    // first bytes of the base header and the sizes of .jhr and .jdx. Equal
    // again, nothing changed the index since.
    std::array<uint8_t, 24> seen_head{};
    uint64_t seen_jhr = 0, seen_jdx = 0;
    bool seen_valid = false;
    uint32_t change_depth = 0;
    bool touched = false;  // the running change wrote (or tried to)
    // What the running change wrote, newest last, to take it back when a
    // later write of it fails: the bytes that stood at `at` before, or (cut)
    // the size the file had before an append.
    struct Undo {
        Fd* file = nullptr;
        uint64_t at = 0;
        std::string before;
        bool cut = false;
    };
    std::vector<Undo> undo;
    uint32_t live = 0;  // records that name a message
    // The highest header offset a record named (JAM_NONE: none), as last
    // counted; a kill since may have left it naming a deleted header.
    uint32_t last_named = JAM_NONE;
    uint64_t jdt_size = 0;  // the .jdt's size when last looked at
};

struct JamMsgHandle : MsgHandle {
    uint16_t mode = 0;
    uint32_t number = 0;  // opened: its number; created: 0, or the number replaced
    uint32_t position = 0;
    // Opened messages.
    uint32_t header_offset = 0;
    uint32_t text_offset = 0;
    uint32_t text_len = 0;  // stored text, without the tail
    std::string tail;       // SEEN-BY and PATH lines read behind the text
    std::string ctrl;       // control information, without its NUL
    Xmsg shown;             // the header as handed out, to see what a write changes
    // The fixed part of the header as opened: a kill through the handle acts
    // only while its number's record names that header, unchanged.
    JamHeaderBytes opened_fixed{};
    // Created messages: gathered until the text is whole, then stored in one
    // change (the subfields need the end of the text).
    bool created = false;
    bool started = false;  // the first write came
    bool stored = false;   // the message is on disk
    bool failed = false;   // its store failed: the message is given up
    Xmsg header;
    std::string ctrl_in;
    std::string text_in;
    uint32_t total_length = 0;  // 0: not declared, stored at the close
};

// The sixteen operations in slot order.
extern const MsgOps jam_funcs;

inline JamAreaData* Jamd(MsgArea* area) {
    return static_cast<JamAreaData*>(area->format_data);
}

// The JAM handle behind `msg`, or null (ErrBadHandle): a handle of another
// back end's area is refused, not misread.
JamMsgHandle* JamHandleOf(MsgHandle* msg);

// Area files and changes (api_jam.cc).
int32_t JamCloseArea(MsgArea* area);
int32_t JamLock(MsgArea* area);
int32_t JamUnlock(MsgArea* area);
// How long a change waits for the base lock before it fails with ErrLocked;
// tests set it shorter. Returns the wait before.
inline constexpr std::chrono::milliseconds JAM_LOCK_WAIT{10000};
std::chrono::milliseconds _JamSetLockWait(std::chrono::milliseconds wait);
std::chrono::milliseconds _JamLockWait();
// Reads the base header and, when the files moved since, the index: 0, or
// -1 (ErrBadFile).
int32_t _JamRefresh(MsgArea* area);
// Runs one change of the base under the lock, the files taken in first.
// `step` returns 0 when the change is done; when it fails, what it wrote is
// taken back, and `done` (when given) tells whether it took place after all.
int32_t _JamChange(MsgArea* area, const std::function<int32_t()>& step,
                   const std::function<bool()>& done = nullptr);
// Writes of a change, each followed in memory and noted for its take-back: a
// message header at `offset` (JAM_NONE: at the end of the .jhr), index
// record r, the base header; and bytes appended to the .jdt at `at`.
int32_t _JamWriteHeader(MsgArea* area, uint32_t offset, const std::string& bytes,
                        uint32_t* written_at);
int32_t _JamWriteRecord(MsgArea* area, uint32_t r, const JamIndex& record);
int32_t _JamWriteBase(MsgArea* area, const JamBase& base);
int32_t _JamAppendText(MsgArea* area, uint64_t at, const std::string& text);
// Before a change appends a header: headers behind the last one a record
// names that hold numbers past the index (a message the index lost, or the
// new header of a change a stop cut short) keep them. The index is extended
// with empty records over those numbers, so that no header this library
// writes supersedes one, and the base doctor can still index it. 0, or -1.
int32_t _JamKeepUnindexedNumbers(MsgArea* area);
// The header at `offset` as stored, its fixed part and subfields: 0, or -1
// (ErrBadFile).
int32_t _JamReadHeader(MsgArea* area, uint32_t offset, JamMessage* msg);

// Numbers (api_jam.cc).
// The record of number n, or null when n names no record.
const JamIndex* _JamRecordOf(MsgArea* area, uint32_t n);
// The first live number above `n`, the last below it; 0 when none.
uint32_t _JamNextLive(MsgArea* area, uint32_t n);
uint32_t _JamPrevLive(MsgArea* area, uint32_t n);
// message_count and highest_message from the index.
void _JamCountMessages(MsgArea* area);
uint32_t JamMsgnToUid(MsgArea* area, uint32_t msgn);
uint32_t JamUidToMsgn(MsgArea* area, uint32_t uid, uint16_t kind);
uint32_t JamGetHighWater(MsgArea* area);
int32_t JamSetHighWater(MsgArea* area, uint32_t msgn);

// Messages (api_jammsg.cc).
MsgHandle* JamOpenMsg(MsgArea* area, uint16_t mode, int32_t msgn);
int32_t JamCloseMsg(MsgHandle* msg);
int32_t JamReadMsg(MsgHandle* msg, Xmsg* header, uint32_t offset, uint32_t count, char* text,
                   uint32_t ctrl_size, char* ctrl);
int32_t JamWriteMsg(MsgHandle* msg, uint16_t append, const Xmsg* header, const char* text,
                    uint32_t text_len, uint32_t total_len, uint32_t ctrl_len, const char* ctrl);
int32_t JamKillMsg(MsgArea* area, uint32_t msgn);
int32_t JamCheckOpened(MsgHandle* msg);
int32_t JamKillOpened(MsgHandle* msg);
int32_t JamSetCurPos(MsgHandle* msg, uint32_t pos);
uint32_t JamGetCurPos(MsgHandle* msg);
uint32_t JamGetTextLen(MsgHandle* msg);
uint32_t JamGetCtrlLen(MsgHandle* msg);

#endif
