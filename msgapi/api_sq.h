// Squish back end: the stored records of a Squish base (base header, frame
// header, index entry), the per-area and per-message records, and the
// functions the back end's files share.
//
// A base is two files: <name>.sqd holds a 256-byte base header followed by
// frames (a 28-byte frame header, then the message's Xmsg, its control
// information and its text); <name>.sqi holds one 12-byte entry per message.
// Other programs read and write these files while we have them open, so every
// record is built byte by byte in little-endian order.
#ifndef NALO_MSGAPI_API_SQ_H
#define NALO_MSGAPI_API_SQ_H

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "msgapi.h"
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
    uint32_t index_length = 0;
    uint32_t index_dirty_end = 0;
    uint32_t index_dirty_start = 0;
    SquishBaseBytes header_snapshot{};
    // The index held in memory (locked state, kills and lookups of an unlocked
    // area); index_copy->size() is index_capacity.
    std::optional<std::vector<uint8_t>> index_copy;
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
    // The frame's contents from its Xmsg on, as far as the read at open
    // brought them in (never beyond used_length); reads are served from here
    // when they fall inside it. Dropped when this handle writes.
    std::vector<uint8_t> body;
};

class SquishOps final : public MsgOps {
  public:
    int32_t CloseArea(MsgArea* area) override;
    MsgHandle* OpenMsg(MsgArea* area, uint16_t mode, int32_t msgn) override;
    int32_t CloseMsg(MsgHandle* msg) override;
    int32_t ReadMsg(MsgHandle* msg, Xmsg* header, uint32_t offset, uint32_t count, char* text,
                    uint32_t ctrl_size, char* ctrl) override;
    int32_t WriteMsg(MsgHandle* msg, uint16_t append, const Xmsg* header, const char* text,
                     uint32_t text_len, uint32_t total_len, uint32_t ctrl_len,
                     const char* ctrl) override;
    int32_t KillMsg(MsgArea* area, uint32_t msgn) override;
    int32_t Lock(MsgArea* area) override;
    int32_t Unlock(MsgArea* area) override;
    int32_t SetCurPos(MsgHandle* msg, uint32_t pos) override;
    uint32_t GetCurPos(MsgHandle* msg) override;
    uint32_t MsgnToUid(MsgArea* area, uint32_t msgn) override;
    uint32_t UidToMsgn(MsgArea* area, uint32_t uid, uint16_t kind) override;
    uint32_t GetHighWater(MsgArea* area) override;
    int32_t SetHighWater(MsgArea* area, uint32_t msgn) override;
    uint32_t GetTextLen(MsgHandle* msg) override;
    uint32_t GetCtrlLen(MsgHandle* msg) override;
};

extern SquishOps sq_funcs;

// ---------------------------------------------------------------------------
// The outcome of a run of writes that goes on past a failed one: the writes
// keep their order, and the caller learns of the first failure at the end.

class Outcome {
  public:
    // A step whose failure, whatever its code, fails the whole run.
    void Note(int32_t rc) {
        if (rc != 0 && first_ == ErrNone) first_ = msgapierr != ErrNone ? msgapierr : ErrBadFile;
    }
    // A write that either happened whole or failed.
    void NoteWrite(bool done) {
        if (!done && first_ == ErrNone) first_ = ErrWriteFailed;
    }
    // Relinking a neighbour: a failed write fails the run, while a link that
    // is refused because the frame there is damaged is left as it is.
    void NoteLink(int32_t rc) {
        if (rc != 0 && msgapierr == ErrWriteFailed) Note(rc);
    }
    // 0, or -1 with msgapierr set to the code of the first failure.
    int32_t Result() const {
        if (first_ == ErrNone) return 0;
        msgapierr = first_;
        return -1;
    }

  private:
    uint16_t first_ = ErrNone;
};

// ---------------------------------------------------------------------------
// Functions of the back end

inline SquishAreaData* Sqd(MsgArea* area) {
    return static_cast<SquishAreaData*>(area->format_data.get());
}

// Area files and the base header (api_sq.cc). A failed header or index
// write sets ErrWriteFailed. Closing closes the area also when a write-back
// failed (-1, ErrWriteFailed); only open messages keep it open (-1,
// ErrStillOpen).
[[nodiscard]] int32_t SquishCloseArea(MsgArea* area);
[[nodiscard]] int32_t SquishLock(MsgArea* area);
[[nodiscard]] int32_t SquishUnlock(MsgArea* area);
// Each value is stored unless it is all ones (-1).
void SquishSetMaxMsg(MsgArea* area, uint32_t max_messages, uint32_t protected_count,
                     uint16_t retention);
[[nodiscard]] int _OpenSquish(MsgArea* area, uint16_t& mode);
void SqbaseToSq(const SquishBase& base, MsgArea* area);
SquishBase SqToSqbase(MsgArea* area);
[[nodiscard]] int32_t _SquishWriteSq(MsgArea* area);
[[nodiscard]] int32_t _SquishUpdateSq(MsgArea* area, int force);

// The index (api_sqidx.cc).
[[nodiscard]] int32_t _SquishReadIndex(MsgArea* area);
[[nodiscard]] int32_t _SquishWriteIndex(MsgArea* area);
void _SquishDropIndex(MsgArea* area);  // releases the copy without writing it
[[nodiscard]] int32_t _SquishGetIdxFrame(MsgArea* area, uint32_t i, SquishIndex* entry);
// Entry i of the copy, which must hold it.
SquishIndex EntryAt(const SquishAreaData* sd, uint32_t i);
[[nodiscard]] int32_t AddIndex(MsgArea* area, const SquishIndex& entry, uint32_t i);
[[nodiscard]] int32_t _SquishRemoveIndex(MsgArea* area, uint32_t i);
uint32_t SquishMsgnToUid(MsgArea* area, uint32_t msgn);
uint32_t SquishUidToMsgn(MsgArea* area, uint32_t uid, uint16_t kind);
uint32_t SquishGetHighWater(MsgArea* area);
[[nodiscard]] int32_t SquishSetHighWater(MsgArea* area, uint32_t msgn);

// Messages and frames (api_sqmsg.cc).
// Places the area's position before its first message.
void MoveBeforeFirst(MsgArea* area);
[[nodiscard]] MsgHandle* SquishOpenMsg(MsgArea* area, uint16_t mode, int32_t msgn);
[[nodiscard]] int32_t SquishCloseMsg(MsgHandle* msg);
[[nodiscard]] int32_t SquishReadMsg(MsgHandle* msg, Xmsg* header, uint32_t offset, uint32_t count,
                                    char* text, uint32_t ctrl_size, char* ctrl);
[[nodiscard]] int32_t SquishWriteMsg(MsgHandle* msg, uint16_t append, const Xmsg* header,
                                     const char* text, uint32_t text_len, uint32_t total_len,
                                     uint32_t ctrl_len, const char* ctrl);
[[nodiscard]] int32_t SquishKillMsg(MsgArea* area, uint32_t msgn);
[[nodiscard]] int32_t SquishSetCurPos(MsgHandle* msg, uint32_t pos);
uint32_t SquishGetCurPos(MsgHandle* msg);
uint32_t SquishGetTextLen(MsgHandle* msg);
uint32_t SquishGetCtrlLen(MsgHandle* msg);

// Frame headers. Offset 0 is "no frame": reads and writes there do nothing.
// A read checks the frame id and, where `want_type` is given, the frame type;
// a frame below the base header is damaged.
[[nodiscard]] int32_t _SquishReadHeader(MsgArea* area, uint32_t offset, SquishFrame* frame,
                                        std::optional<uint16_t> want_type = std::nullopt);
[[nodiscard]] int32_t _SquishWriteHeader(MsgArea* area, uint32_t offset, SquishFrame* frame);
// Rewrite one link of the frame at `offset`, which must be of `want_type`.
[[nodiscard]] int32_t _SquishUpdateHeaderNext(MsgArea* area, uint32_t offset, uint16_t want_type,
                                              uint32_t value);
[[nodiscard]] int32_t _SquishUpdateHeaderPrev(MsgArea* area, uint32_t offset, uint16_t want_type,
                                              uint32_t value);
// Puts the frame at `offset` on the free chain; -1 when it could not be
// linked. The header merge behind it goes into `writes`.
[[nodiscard]] int32_t Add_To_Free_Chain(MsgArea* area, uint32_t offset, SquishFrame* frame,
                                        Outcome& writes);
// Finds message `msgn` through the index: its frame offset and header, and
// when `set_position`, makes it the current message.
[[nodiscard]] int32_t _SquishGotoMsg(MsgArea* area, uint32_t msgn, uint32_t* offset,
                                     SquishFrame* frame, SquishIndex* entry, bool set_position);

#endif
