// Squish back end: the stored records of a Squish base (base header, frame
// header, index entry), the per-area and per-message records, and the
// functions the back end's files share.
//
// A base is two files: <name>.sqd holds a 256-byte base header followed by
// frames (a 28-byte frame header, then the message's Xmsg, its control
// information and its text); <name>.sqi holds one 12-byte entry per message.
// Other programs read and write these files while we have them open, so every
// record is built byte by byte in little-endian order.
//
// Changes are written through at once, in an order a stop cannot turn into
// damage: data first, then what points at it. A change that moves a frame
// between the chains takes several writes; it first writes an intent record
// into the index slot behind the counted entries (a slot readers ignore), and
// every change begins by completing an intent it finds there (roll forward).
// Intent records:
//   {frame, 0, 4}                         a new message whose frame is whole:
//                                         behind the count until it is
//                                         counted, then in the last counted
//                                         slot until its entry replaces it;
//   {frame, 0, 1}                         a kill of that message frame;
//   {frame, 0, 2}                         a join of that free frame into the
//                                         free frame before it;
//   {new frame, 0, old frame}             a replacement.
// A stop leaves at most the residue of one change:
//   - bytes past end_offset: a frame written for a message that was never
//     placed; nothing points at it and the next append writes over it;
//   - a free frame holding the bytes of a message not yet taken off the free
//     chain (the used and control lengths of a free frame mean nothing);
//   - an intent record, and the writes of its change done up to some point:
//     new message: the frame is whole; it may still be on the free chain, on
//       no chain, or linked from last_frame, not yet counted; or counted,
//       the record still in its slot;
//     kill: before the count is lowered the record stands in the last counted
//       slot (the entries behind the killed one already moved down); the
//       frame may be half unlinked, unlinked, typed free, linked from
//       last_free but not yet last_free;
//     join: the free frame before it may already span it, its successor's
//       back link or last_free not yet updated;
//     replacement: the new frame may be placed, indexed and linked in part
//       while the old one is still whole on the message chain, or the old
//       one already unlinked on its way to the free chain.
// Every other byte is as the layouts describe. Area creation writes the data
// file beside and gives it its name whole, then creates the empty index: a
// stop leaves a temporary file (removed by the next creation in that
// directory once its writer is gone), or a data file of an empty base without
// its index, which opening with AreaCreateIfMissing completes.
#ifndef NALO_MSGAPI_API_SQ_H
#define NALO_MSGAPI_API_SQ_H

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "msgapi_internal.h"
#include "util/fd.h"

// ---------------------------------------------------------------------------
// Stored records

constexpr uint32_t SQBASE_SIZE = 256;
constexpr uint32_t SQFRAME_SIZE = 28;
constexpr uint32_t SQIDX_SIZE = 12;
constexpr uint32_t SQBASE_PATH_SIZE = 80;
constexpr uint32_t SQUISH_FRAME_ID = 0xAFAE4453;  // "SD", 0xAE, 0xAF

constexpr uint16_t FrameMessage = 0;
constexpr uint16_t FrameFree = 1;

// Index entries flag messages whose header carried AttrRead in bit 31.
constexpr uint32_t SQIDX_READ_FLAG = 0x80000000;

// The base header, the first 256 bytes of the data file.
struct SquishBase {
    uint16_t header_length = SQBASE_SIZE;
    uint32_t message_count = 0;
    uint32_t highest_message = 0;
    uint32_t protected_count = 0;
    uint32_t high_water = 0;
    uint32_t next_uid = 1;
    std::array<char, SQBASE_PATH_SIZE> base_path{};
    uint32_t first_frame = 0;
    uint32_t last_frame = 0;
    uint32_t first_free = 0;
    uint32_t last_free = 0;
    uint32_t end_offset = SQBASE_SIZE;
    uint32_t max_messages = 0;
    uint16_t retention = 0;
    uint16_t frame_header_size = SQFRAME_SIZE;
};
using SquishBaseBytes = std::array<uint8_t, SQBASE_SIZE>;

// Reserved bytes are written as 0 and never read.
void SquishBaseEncode(const SquishBase& base, std::span<uint8_t, SQBASE_SIZE> out);
SquishBase SquishBaseDecode(std::span<const uint8_t, SQBASE_SIZE> in);

// The header of a frame in the data file.
struct SquishFrame {
    uint32_t frame_id = SQUISH_FRAME_ID;
    uint32_t next_frame = 0;
    uint32_t prev_frame = 0;
    uint32_t frame_length = 0;
    uint32_t used_length = 0;
    uint32_t ctrl_length = 0;
    uint16_t frame_type = FrameMessage;
};

void SquishFrameEncode(const SquishFrame& frame, std::span<uint8_t, SQFRAME_SIZE> out);
SquishFrame SquishFrameDecode(std::span<const uint8_t, SQFRAME_SIZE> in);

// An entry of the index file.
struct SquishIndex {
    uint32_t frame_offset = 0;  // 0: an empty slot
    uint32_t uid = 0;
    uint32_t name_hash = 0;
};

void SquishIndexEncode(const SquishIndex& entry, std::span<uint8_t, SQIDX_SIZE> out);
SquishIndex SquishIndexDecode(std::span<const uint8_t, SQIDX_SIZE> in);

// 31-bit hash of an addressee name, as index files hold it.
uint32_t SquishHash(const char* name);

// ---------------------------------------------------------------------------
// In-memory records

// Bytes of an index copy: not zeroed when made or grown, since the file's
// bytes are read into them (or, past the file's end, written) before use.
using IndexBytes = std::vector<uint8_t, UninitAllocator<uint8_t>>;

// Entries of the index read into its copy at once, at the least.
constexpr uint32_t SQIDX_PAGE = 256 * 12;

// Bytes of a file read into a buffer allocated once and never zeroed (a
// read fills what it says, and zeroing the rest first would double the
// memory traffic of a scan).
//
// Read, not mapped: a mapping spares the kernel's copy but costs a page
// fault per few pages and a SIGBUS when another program cuts the file
// short, which a library cannot catch without a process-wide handler; and
// where page tables are costly (some virtual machines) it made a scan
// nearly three times slower than these reads.
struct ReadWindow {
    std::unique_ptr<uint8_t[]> bytes;
    size_t capacity = 0;
    size_t length = 0;

    const uint8_t* data() const { return bytes.get(); }
    size_t size() const { return length; }
    bool empty() const { return length == 0; }
    void clear() { length = 0; }
    // Room for n bytes to read into (the contents are not kept), or null
    // without memory.
    uint8_t* room(size_t n) {
        if (capacity < n) {
            bytes.reset(new (std::nothrow) uint8_t[n]);
            capacity = bytes ? n : 0;
            length = 0;
        }
        return bytes.get();
    }
};

struct SquishMsgHandle : MsgHandle {
    uint32_t written_bytes = 0;
    uint32_t position = 0;
    uint32_t text_length = 0;
    uint32_t ctrl_length = 0;
    int32_t number = 0;
    uint32_t total_length = 0;
    std::optional<SquishFrame> frame_header;  // opened messages only
    uint32_t frame_offset = 0;
    uint16_t mode = 0;
    // The frame's contents from its Xmsg on, as far as the area's read
    // window held them at open (never beyond used_length): reads are served
    // from the window while it still holds what it held then (the same
    // window_gen). 0 once this handle writes.
    uint32_t body_in_window = 0;
    uint64_t window_gen = 0;
    // What a change through the handle (a header rewrite, MsgKillOpened,
    // MsgCheckOpened) finds its message by, since its number moves when
    // another program kills one before it: its UID as the index named the
    // opened frame (0: it did not), and its Xmsg as last read.
    uint32_t uid = 0;
    bool xmsg_read = false;
    XmsgBytes read_xmsg{};
};

struct SquishAreaData : MsgAreaData {
    Env* env = nullptr;  // every file operation of the area goes through it
    Fd data_fd;
    Fd index_fd;
    std::string open_name;  // the name given at open, used for the file names
    // The header's base_path field: the open name as far as it fits, or the
    // name another program stored when we never changed ours.
    std::array<char, SQBASE_PATH_SIZE> base_path{};
    uint32_t first_frame = 0;
    uint32_t last_frame = 0;
    uint32_t first_free = 0;
    uint32_t last_free = 0;
    uint32_t end_offset = 0;
    uint32_t following_frame = 0;
    uint32_t preceding_frame = 0;
    uint32_t current_frame = 0;
    uint32_t next_uid = 0;
    uint32_t max_messages = 0;
    uint32_t protected_count = 0;
    uint16_t retention = 0;
    uint16_t frame_header_size = 0;
    uint16_t header_length = 0;
    uint32_t index_capacity = 0;
    uint32_t index_length = 0;  // bytes of the index file the copy holds
    SquishBaseBytes header_snapshot{};
    // The index held in memory as a read cache (locked state, lookups of an
    // unlocked area); every write goes to the file and then to the copy.
    // index_copy->size() is index_capacity. The file's bytes come in by
    // pages of SQIDX_PAGE when first asked for (_SquishLoadSlots): a scan
    // that needs only the entries from its last position on, and the few a
    // binary search looks at, reads no more of a large index than those.
    // Bytes below index_file_bytes are valid once their page is loaded;
    // those above it only what writes put there.
    std::optional<IndexBytes> index_copy;
    std::vector<bool> index_page_loaded;
    uint32_t index_file_bytes = 0;  // the file's length when the copy was made
    bool index_whole = false;       // every page was read when the copy was made
    uint64_t data_bytes_seen = 0;   // the data file's length when last looked at
    uint32_t change_depth = 0;      // changes running (a purge kills inside a write)
    // The data file's bytes [window_at, window_at + window.size()) as last
    // read: messages opened one after another are read from it, a large
    // read serving many frames. Dropped whenever this area changes the base.
    ReadWindow window;
    uint64_t window_at = 0;
    bool window_reached_end = false;  // the file ended inside the window
    uint64_t window_gen = 0;          // counts the window's fills and drops
    size_t window_next = 0;           // bytes the next fill reads at the least; 0: a whole window
    bool read_only = false;           // opened with AreaOpenReadOnly: no change at all
    // Why the last change found the base not fit to be written ("" when it
    // was), for the open that completes an interrupted change to tell.
    std::string unwritable;
    // The handle closed last, taken by the next open: no allocation per
    // message of a scan.
    std::unique_ptr<SquishMsgHandle> spare_handle;
    // Kept for the next change: a run that kills many messages of a large
    // base would otherwise allocate (and fault in) its index's size several
    // times per kill. `slots`: the counted entries a kill reads; `slot_bytes`:
    // index bytes on their way to or from the file.
    std::vector<SquishIndex> slots;
    std::vector<uint8_t> slot_bytes;
};

// The sixteen operations in slot order.
extern const MsgOps sq_funcs;

// ---------------------------------------------------------------------------
// Functions of the back end

inline SquishAreaData* Sqd(MsgArea* area) {
    return static_cast<SquishAreaData*>(area->format_data);
}

// Area files and the base header (api_sq.cc).
int32_t SquishCloseArea(MsgArea* area);
int32_t SquishLock(MsgArea* area);
int32_t SquishUnlock(MsgArea* area);
// Each value is stored unless it is all ones (-1).
void SquishSetMaxMsg(MsgArea* area, uint32_t max_messages, uint32_t protected_count,
                     uint16_t retention);
int _OpenSquish(MsgArea* area, uint16_t& mode, SquishBaseBytes* header = nullptr);
void SqbaseToSq(const SquishBase& base, MsgArea* area);
SquishBase SqToSqbase(MsgArea* area);
int32_t _SquishWriteSq(MsgArea* area);
// Merges our header changes into the header on disk and writes it. Nothing is
// deferred any more, so `force` changes nothing; it stays for the callers.
int32_t _SquishUpdateSq(MsgArea* area, int force);
// Writes the base header with the changes `set` makes to the header fields in
// memory (merged as _SquishUpdateSq does); on failure memory is as before.
int32_t _SquishCommit(MsgArea* area, const std::function<void(MsgArea*, SquishAreaData*)>& set);
// Runs one change of the base: `step` with the files reopened first when
// `allocating` in an unlocked area, the header on disk taken in (and the index
// copy reloaded when another program changed the base), and an interrupted
// change completed. Changes nested in a change run `step` only.
int32_t _SquishChange(MsgArea* area, bool allocating, const std::function<int32_t()>& step);

// How long a change waits for the base lock before it fails with ErrLocked;
// tests set it shorter. Returns the wait before.
inline constexpr std::chrono::milliseconds SQUISH_LOCK_WAIT{10000};
std::chrono::milliseconds _SquishSetLockWait(std::chrono::milliseconds wait);
// The lock every change of a base takes (bytes 0..256 of the open data
// file, waiting at most the lock wait): 0, or -1 with ErrLocked. Tools that
// rewrite a base hold it for their whole work.
int32_t _SquishLockBase(const Fd& data);
void _SquishUnlockBase(const Fd& data);
// Takes in the header on disk when another program changed it: -1 when it
// cannot be read.
int32_t _SquishRefresh(MsgArea* area);

// The index (api_sqidx.cc).
// Makes the in-memory copy of the index (at most _SquishIndexBound bytes of
// it): 0, or -1 (ErrBadFile, ErrNoMemory).
int32_t _SquishReadIndex(MsgArea* area);
// The most bytes of index a copy holds for a data file of `data_bytes`: an
// entry for every message frame it has room for (a frame header and an
// Xmsg each), two more (the slot behind the count, where a change writes
// its record, and one behind it), and a page. The entries of a larger index
// past that name no message of their own (there is no room for their
// frames): a sparse .sqi costs no disk, and another program's file may say
// anything, and a copy of them would be memory the files do not justify. So
// the copy holds the index up to this bound, and the area takes the index
// to end there; memory for reading a base stays within it, the read window
// and one message's text (whose bytes the data file must hold).
uint64_t _SquishIndexBound(uint64_t data_bytes);
void _SquishDropIndex(MsgArea* area);  // releases the copy
int32_t _SquishGetIdxFrame(MsgArea* area, uint32_t i, SquishIndex* entry);
// Entry i of the copy, which must hold it (loaded by _SquishLoadSlots).
SquishIndex EntryAt(const SquishAreaData* sd, uint32_t i);
// Makes the copy hold the file's bytes of slots [first, first + n): 0, or -1
// (ErrBadFile) when the file cannot be read.
int32_t _SquishLoadSlots(MsgArea* area, uint32_t first, uint32_t n);
int32_t AddIndex(MsgArea* area, const SquishIndex& entry, uint32_t i);
// Slots [first, first + n): from the copy when there is one, else from the
// file; slots behind the end read as empty. 0, or -1 (ErrBadFile).
int32_t _SquishReadSlots(MsgArea* area, uint32_t first, uint32_t n, SquishIndex* out);
// Bytes of the index: the file's size, or what the copy holds of it.
uint64_t _SquishIndexBytes(MsgArea* area);
// Writes slots [first, first + n) to the file, then to the copy. 0, or -1.
int32_t _SquishWriteSlots(MsgArea* area, uint32_t first, const SquishIndex* entries, uint32_t n);
uint32_t SquishMsgnToUid(MsgArea* area, uint32_t msgn);
uint32_t SquishUidToMsgn(MsgArea* area, uint32_t uid, uint16_t kind);
uint32_t SquishGetHighWater(MsgArea* area);
int32_t SquishSetHighWater(MsgArea* area, uint32_t msgn);

// Messages and frames (api_sqmsg.cc).
// Places the area's position before its first message.
void MoveBeforeFirst(MsgArea* area);
MsgHandle* SquishOpenMsg(MsgArea* area, uint16_t mode, int32_t msgn);
int32_t SquishCloseMsg(MsgHandle* msg);
int32_t SquishReadMsg(MsgHandle* msg, Xmsg* header, uint32_t offset, uint32_t count, char* text,
                      uint32_t ctrl_size, char* ctrl);
int32_t SquishWriteMsg(MsgHandle* msg, uint16_t append, const Xmsg* header, const char* text,
                       uint32_t text_len, uint32_t total_len, uint32_t ctrl_len, const char* ctrl);
int32_t SquishKillMsg(MsgArea* area, uint32_t msgn);
// The number the message opened through `h` has now, found by its UID in the
// index as it stands, with its frame and stored Xmsg as they were read: 0 and
// `*msgn`, or -1 with ErrNoEntry (gone) or ErrChanged (changed since). Run
// inside a change, so that the index is the one on disk.
int32_t _SquishFindOpened(SquishMsgHandle* h, uint32_t* msgn);
int32_t SquishCheckOpened(MsgHandle* msg);
int32_t SquishKillOpened(MsgHandle* msg);
int32_t SquishSetCurPos(MsgHandle* msg, uint32_t pos);
uint32_t SquishGetCurPos(MsgHandle* msg);
uint32_t SquishGetTextLen(MsgHandle* msg);
uint32_t SquishGetCtrlLen(MsgHandle* msg);

// Frame headers. Offset 0 is "no frame": reads and writes there do nothing.
// A read checks the frame id and, where `want_type` is given, the frame type;
// a frame below the base header is damaged.
int32_t _SquishReadHeader(MsgArea* area, uint32_t offset, SquishFrame* frame,
                          std::optional<uint16_t> want_type = std::nullopt);
int32_t _SquishWriteHeader(MsgArea* area, uint32_t offset, SquishFrame* frame);
// Rewrite one link of the frame at `offset`, which must be of `want_type`.
int32_t _SquishUpdateHeaderNext(MsgArea* area, uint32_t offset, uint16_t want_type, uint32_t value);
int32_t _SquishUpdateHeaderPrev(MsgArea* area, uint32_t offset, uint16_t want_type, uint32_t value);
// Puts the frame at `offset`, a message frame on neither chain, at the tail of
// the free chain (its bytes are kept; `frame` is its header).
int32_t Add_To_Free_Chain(MsgArea* area, uint32_t offset, SquishFrame* frame);
// Finds message `msgn` through the index: its frame offset and header, and
// when `set_position`, makes it the current message.
int32_t _SquishGotoMsg(MsgArea* area, uint32_t msgn, uint32_t* offset, SquishFrame* frame,
                       SquishIndex* entry, bool set_position);

// Intent records and their changes (api_sqchange.cc). Each _SquishFinish*
// completes its change from whatever point the files show, so that the same
// code serves a change in progress and one a stop interrupted.
constexpr uint32_t IntentKill = 1;
constexpr uint32_t IntentJoin = 2;
// A kill whose entries behind may be moving down: {frame, its UID,
// IntentShift} right behind the count, written before the entries move.
// Moving them is one write, but a write that spans pages can be cut at a
// page boundary when the process is killed (or the disk fills), leaving the
// entries moved only in part; this record tells what to complete.
constexpr uint32_t IntentShift = 3;
// A new message: {frame, 0, IntentNew}. Its entry itself (frame, UID, hash)
// could not be told from an entry another program is about to count, or
// one some damage left behind the count; no entry has UID 0.
constexpr uint32_t IntentNew = 4;
// Lets go of what the read window holds: a change wrote the file (see
// window_next).
void _SquishDropWindow(MsgArea* area);
// Completes the change an intent record behind the count names, if any.
int32_t _SquishRecover(MsgArea* area);
// Whether the index may hold such a record, looked at without the lock (or
// an index that cannot be read): a record a stopped writer left stays until
// one completes it, so a base that shows none needs no locked look. A
// writer at work when this looks finishes its own change.
bool _SquishMayHoldRecord(MsgArea* area);
// 0 when the frame at `offset` is a message frame whole within the data file,
// as the completion of a kill or a replacement of it will read it (its
// header into `frame`, if given); else -1 with ErrBadFile. Checked before a
// change writes its record: a record whose change cannot be completed would
// fail every later open.
int32_t _SquishCheckMessageFrame(MsgArea* area, uint32_t offset, SquishFrame* frame = nullptr);
// A new message whose whole frame is at `offset`, its record in the slot
// behind the count (_SquishFinishNew) or, once it is counted, in the last
// counted slot (_SquishFinishNewCounted).
int32_t _SquishFinishNew(MsgArea* area, uint32_t offset);
int32_t _SquishFinishNewCounted(MsgArea* area, uint32_t offset);
// A kill of the message frame at `offset`; `count_pending` while the record
// still stands in the last counted slot.
int32_t _SquishFinishKill(MsgArea* area, uint32_t offset, bool count_pending);
// A kill of the message frame at `offset` with UID `uid`, whose shift record
// stands behind the count: the entries behind its entry moved down from
// wherever the files show them (a move cut at any page boundary is taken
// up), the kill record in the last counted slot, then _SquishFinishKill.
// `read_from`: the area's `slots` hold the counted entries from that slot on
// as the caller just read them, with room for one more (-1: none read).
int32_t _SquishFinishShift(MsgArea* area, uint32_t offset, uint32_t uid, int64_t read_from = -1);
// The join of the free frame at `offset` into the free frame before it.
int32_t _SquishFinishJoin(MsgArea* area, uint32_t offset);
// The replacement of the message frame `old_offset` by the whole frame at
// `offset`; `use_uid` when the replacement still has to use up a UID; its
// index entry is looked for at position `hint` first.
int32_t _SquishFinishReplace(MsgArea* area, uint32_t offset, uint32_t old_offset, bool use_uid,
                             uint32_t hint);
// The index entry's hash for a message header: the addressee's hash, and the
// read flag when the header has AttrRead.
uint32_t _SquishEntryHash(const Xmsg& header);

#endif
