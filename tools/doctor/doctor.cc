// The base doctor: checks, repairs and packs message bases (see doctor.h).
#include "doctor/doctor.h"

#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <span>

#include "api_sdm.h"
#include "api_sq.h"
#include "beside.h"
#include "doctor/internal.h"
#include "msgapi_internal.h"
#include "msgenv.h"
#include "scanner/lastread.h"
#include "util/env.h"
#include "util/fd.h"
#include "util/le.h"
#include "util/mem_env.h"

namespace doctor {

using namespace internal;

namespace {

// ---------------------------------------------------------------------------
// Squish: reading frames

struct Base {
    // The contents of the .sqd, .sqi and .sql files, held whole in memory; the check and both
    // rewrites work on these copies and not on the open files.
    Bytes data, index, lastread;
    // Tells a lastread file that does not exist from one that is there but empty; LoadBase sets
    // it, and a repair writes a new .sql only when it is true.
    bool has_lastread = false;
};

// Why the frame header at `at` does not describe a whole frame ending at or
// before `limit` (of type `want` when given); empty when it does.
std::string FrameFault(const Bytes& d, uint64_t at, uint64_t limit, uint32_t fhs, SquishFrame* f,
                       std::optional<uint16_t> want = std::nullopt) {
    // Also refuses offset 0, which the chains use as their end mark and the index as an empty
    // slot.
    if (at < SQBASE_SIZE) return "link into the base header";
    // The header must lie wholly inside the data before it is decoded. Callers that ignore the
    // verdict get a filled `f` only from offsets that pass this test and the one before.
    if (at + SQFRAME_SIZE > d.size()) return "frame header past the end of the file";
    *f = SquishFrameDecode(std::span<const uint8_t, SQFRAME_SIZE>(d.data() + at, SQFRAME_SIZE));
    if (f->frame_id != SQUISH_FRAME_ID) return "no frame (id " + Hex(f->frame_id) + ")";
    if (f->frame_type != FrameMessage && f->frame_type != FrameFree)
        return "frame type " + Num(f->frame_type) + " is neither message nor free";
    if (want && f->frame_type != *want)
        return *want == FrameMessage ? "a free frame where a message frame belongs"
                                     : "a message frame where a free frame belongs";
    // `at` has 64 bits, so the sum cannot wrap. A frame at 256 with frame_length 300 ends at 256 +
    // 28 + 300 = 584: a limit of 584 accepts it, 583 does not.
    if (at + fhs + f->frame_length > limit)
        return "frame_length " + Num(f->frame_length) + " runs past " +
               (limit == d.size() ? "the end of the file" : "end_offset") + " (" + Num(limit) + ")";
    if (f->frame_type == FrameMessage) {
        // The order of these three tests matters: used_length is known to be at least XMSG_SIZE
        // before that is subtracted from it, so the unsigned difference in the last test cannot
        // wrap.
        if (f->used_length > f->frame_length)
            return "used_length " + Num(f->used_length) + " exceeds frame_length " +
                   Num(f->frame_length);
        if (f->used_length < XMSG_SIZE)
            return "used_length " + Num(f->used_length) + " has no room for the message header";
        if (f->ctrl_length > f->used_length - XMSG_SIZE)
            return "ctrl_length " + Num(f->ctrl_length) + " exceeds used_length - 238";
    }
    return "";
}

// Has no bounds check of its own. The frame must have passed FrameFault as a message frame, which
// guarantees 238 bytes of message header behind the frame header.
Xmsg HeaderAt(const Bytes& d, uint32_t at, uint32_t fhs) {
    return XmsgDecode(std::span<const uint8_t, XMSG_SIZE>(d.data() + at + fhs, XMSG_SIZE));
}

// The index hash of a stored message header (bits 0-30).
uint32_t NameHash(const Xmsg& x) {
    // One byte longer than the field and zeroed, so that a name filling the whole field still ends
    // in a NUL when it is hashed.
    char to[sizeof x.to_name + 1] = {};
    std::memcpy(to, x.to_name, sizeof x.to_name);
    return SquishHash(to);
}

// Decodes the whole 12-byte entries and leaves out a cut one at the end: 30 bytes give two
// entries. SquishChecker::Index reports the odd size itself.
std::vector<SquishIndex> Entries(const Bytes& i) {
    std::vector<SquishIndex> out;
    for (size_t at = 0; at + SQIDX_SIZE <= i.size(); at += SQIDX_SIZE)
        out.push_back(
            SquishIndexDecode(std::span<const uint8_t, SQIDX_SIZE>(i.data() + at, SQIDX_SIZE)));
    return out;
}

// An entry with just one or two of the fields zero is not empty; change records have UID 0 and a
// frame offset, for instance.
bool Empty(const SquishIndex& e) {
    return e.frame_offset == 0 && e.uid == 0 && e.name_hash == 0;
}

// The slot of an intent record the library leaves while a change runs, and
// completes at its next change: the last counted slot for a kill not yet
// counted, otherwise the slot behind the count.
std::optional<size_t> IntentSlot(const std::vector<SquishIndex>& e, uint32_t count) {
    // message_count may be larger than the number of entries in a damaged base, so it is capped
    // before it serves as a subscript.
    size_t counted = std::min<size_t>(count, e.size());
    if (counted && e[counted - 1].uid == 0 && e[counted - 1].frame_offset != 0 &&
        (e[counted - 1].name_hash == IntentKill || e[counted - 1].name_hash == IntentNew))
        return counted - 1;
    // The index may end exactly at the count, and then there is no slot behind it to look at. With
    // a count of 5 the slots examined are subscripts 4 and, if present, 5.
    if (counted >= e.size()) return std::nullopt;
    const SquishIndex& b = e[counted];
    if (b.frame_offset == 0) return std::nullopt;
    // A shift record is accepted whatever its UID; the other kinds must have UID 0, which sets
    // them apart from a leftover ordinary entry.
    if (b.name_hash == IntentShift ||
        (b.uid == 0 && (b.name_hash == IntentNew || b.name_hash == IntentKill ||
                        b.name_hash == IntentJoin || b.name_hash >= SQBASE_SIZE)))
        return counted;
    return std::nullopt;
}

// Lets the library complete an interrupted change on a copy in memory, so
// that the check sees the base as the next change of any program will
// leave it; the files themselves are not touched.
std::optional<Base> Completed(const Base& in) {
    // The copy holds just the data and index files, under a made-up name. Nothing here reaches the
    // directory of the real base.
    MemEnv mem;
    auto str = [](const Bytes& b) { return std::string(b.begin(), b.end()); };
    mem.PutFile("base.sqd", str(in.data));
    mem.PutFile("base.sqi", str(in.index));
    // The library takes its environment from a shared setting, so the one in force is remembered
    // and put back below on success and failure alike. No return may be placed between the two
    // MsgSetEnv calls.
    Env* before = MsgEnv();
    MsgSetEnv(&mem);
    MsgArea* area = MsgOpenArea("base", AreaOpenExisting, TypeSquish);
    int32_t rc = -1;
    if (area) {
        // A change whose own work is an empty step returning 0: what is wanted is the completion
        // the library does at the start of a change. An area that did not open leaves rc at -1.
        rc = _SquishChange(area, false, [] { return int32_t(0); });
        if (area->operations->CloseArea(area) != 0) rc = -1;
    }
    MsgSetEnv(before == Env::Default() ? nullptr : before);
    // Without a completed copy the caller goes on with the base as it was read.
    if (rc != 0) return std::nullopt;
    // Starts from the input so that the lastread bytes and has_lastread, which the library run did
    // not see, are carried over.
    Base out = in;
    std::string d = mem.GetFile("base.sqd").value_or(""), i = mem.GetFile("base.sqi").value_or("");
    out.data.assign(d.begin(), d.end());
    out.index.assign(i.begin(), i.end());
    // The library stores the name it opened the base with; ours was made up.
    if (out.data.size() >= SQBASE_SIZE && in.data.size() >= SQBASE_SIZE)
        std::memcpy(out.data.data() + 24, in.data.data() + 24, SQBASE_PATH_SIZE);
    return out;
}

// ---------------------------------------------------------------------------
// Squish: the check

class SquishChecker {
  public:
    // Keeps references to the base and its data, so `b` must outlive the checker; the file names
    // are copied. Findings go straight into `r`.
    SquishChecker(const Base& b, const std::string& name, Report* r)
        : b_(b), d_(b.data), sqd_(name + ".sqd"), sqi_(name + ".sqi"), sql_(name + ".sql"), r_(r) {}

    // The message frames in chain order (valid when the check found nothing).
    std::vector<uint32_t> chain;

    // The steps build on one another: Header sets end_ and fhs_, which bound Walk and Chain; Walk
    // fills frames_ for Ownership; Index compares the entries with `chain`. A file too short for
    // the base header ends the check at once, since nothing else can be located.
    void Run() {
        if (d_.size() < SQBASE_SIZE) {
            Find(sqd_, "shorter than its 256-byte base header (" + Num(d_.size()) + " bytes)");
            return;
        }
        base_ = SquishBaseDecode(std::span<const uint8_t, SQBASE_SIZE>(d_.data(), SQBASE_SIZE));
        Header();
        Walk();
        chain = Chain(base_.first_frame, base_.last_frame, FrameMessage, "message chain");
        std::vector<uint32_t> free =
            Chain(base_.first_free, base_.last_free, FrameFree, "free chain");
        Ownership(chain, free);
        if (chain.size() != base_.message_count)
            Find(sqd_, "message_count is " + Num(base_.message_count) +
                           ", the message chain holds " + Num(chain.size()));
        // The messages reported are those the chain really reaches, even when message_count says
        // otherwise.
        r_->messages = uint32_t(chain.size());
        Index();
        Lastread();
    }

  private:
    void Find(const std::string& file, const std::string& what) {
        r_->findings.push_back(file + ": " + what);
    }
    void FindAt(const std::string& file, uint64_t at, const std::string& what) {
        r_->findings.push_back(file + " at " + Num(at) + ": " + what);
    }

    // Besides reporting, this settles the bounds for the later steps. Wrong values become findings
    // and do not stop the check, so one run can report several faults.
    void Header() {
        if (base_.header_length != SQBASE_SIZE)
            FindAt(sqd_, 0, "header_length is " + Num(base_.header_length) + ", not 256");
        // Frames are read with the layout's 28-byte header whatever the
        // field says; a base that means another size is one we cannot read.
        if (base_.frame_header_size != SQFRAME_SIZE)
            FindAt(sqd_, 130, "frame_header_size is " + Num(base_.frame_header_size) + ", not 28");
        // Fixed here rather than taken from the file, so that a wrong field cannot shift the frame
        // arithmetic of the later steps.
        fhs_ = SQFRAME_SIZE;
        if (base_.highest_message != base_.message_count)
            FindAt(sqd_, 8,
                   "highest_message " + Num(base_.highest_message) +
                       " differs from message_count " + Num(base_.message_count));
        end_ = base_.end_offset;
        if (end_ < SQBASE_SIZE || end_ > d_.size()) {
            FindAt(sqd_, 120,
                   "end_offset " + Num(end_) + " lies outside the data file (" + Num(d_.size()) +
                       " bytes)");
            // With an unusable end_offset the file size takes its place, so that the frames can
            // still be walked and their lengths checked against something.
            end_ = d_.size();
        }
        // Zero passes whatever next_uid is. Otherwise the mark must be below next_uid: with
        // next_uid 50, a mark of 49 passes and 50 is reported.
        if (base_.high_water != 0 && base_.high_water >= base_.next_uid)
            FindAt(sqd_, 16,
                   "high_water " + Num(base_.high_water) + " is not below next_uid " +
                       Num(base_.next_uid));
    }

    // Frames lie back to back from the header to end_offset.
    void Walk() {
        // Each step goes forward by at least the 28 bytes of a frame header, so the loop ends even
        // with frame_length 0. A frame at 256 with frame_length 300 leads to 584.
        for (uint64_t at = SQBASE_SIZE; at < end_;) {
            SquishFrame f;
            std::string fault = FrameFault(d_, at, end_, fhs_, &f);
            // Without a trusted length there is no telling where the next frame starts. Returning
            // here leaves walked_ false, and Ownership then skips the comparisons that need a
            // complete frame map.
            if (!fault.empty()) {
                FindAt(sqd_, at, fault + "; the frames behind it cannot be walked");
                return;
            }
            frames_[uint32_t(at)] = f;
            at += fhs_ + f.frame_length;
        }
        walked_ = true;
    }

    // Follows next_frame from `first` and returns the offsets of the sound frames in link order.
    // It stops at a loop or a frame of the wrong type or shape, so a damaged chain yields its good
    // front part.
    std::vector<uint32_t> Chain(uint32_t first, uint32_t last, uint16_t type,
                                const std::string& name) {
        std::vector<uint32_t> order;
        std::set<uint32_t> seen;
        uint32_t prev = 0;
        for (uint32_t at = first; at != 0;) {
            // Remembering the visited offsets is what ends a circular chain; without it the loop
            // would run forever.
            if (!seen.insert(at).second) {
                FindAt(sqd_, prev, name + " loops back to " + Num(at));
                break;
            }
            SquishFrame f;
            std::string fault = FrameFault(d_, at, end_, fhs_, &f, type);
            if (!fault.empty()) {
                FindAt(sqd_, at,
                       name +
                           (prev ? " (linked from " + Num(prev) + ")" : " (from the base header)") +
                           ": " + fault);
                break;
            }
            // A wrong back link is reported but does not end the chain, because the way forward is
            // still usable.
            if (f.prev_frame != prev)
                FindAt(sqd_, at,
                       name + ": prev_frame is " + Num(f.prev_frame) + ", not " + Num(prev));
            order.push_back(at);
            prev = at;
            at = f.next_frame;
        }
        // After a break `prev` is the last sound frame, so a broken chain usually gives this
        // finding as well. An empty chain leaves it 0, which requires the base header's last link
        // to be 0 too.
        if (prev != last)
            Find(sqd_, name + " ends at " + Num(prev) + ", the base header's " +
                           (type == FrameMessage ? "last_frame" : "last_free") + " is " +
                           Num(last));
        return order;
    }

    // Compares three views of the file: the message chain, the free chain and the frames found
    // back to back. In a sound base each walked frame is on exactly one chain, and each chained
    // frame is one of the walked ones.
    void Ownership(const std::vector<uint32_t>& chain, const std::vector<uint32_t>& free) {
        std::map<uint32_t, int> owner;  // 1 message, 2 free
        for (uint32_t at : chain) owner[at] |= 1;
        for (uint32_t at : free) owner[at] |= 2;
        uint64_t prev_end = 0;
        uint32_t prev_at = 0;
        // The map yields ascending offsets, so a frame is compared with the end of the one before
        // it. The bits 1 and 2 add up to 3 for a frame found on both chains.
        for (auto [at, who] : owner) {
            if (who == 3) FindAt(sqd_, at, "frame on both the message chain and the free chain");
            // Chain has accepted these frames already; the call below serves to read the header
            // again for its length, and its verdict is dropped.
            SquishFrame f;
            (void)FrameFault(d_, at, d_.size(), fhs_, &f);
            if (at < prev_end) FindAt(sqd_, at, "frame overlaps the frame at " + Num(prev_at));
            prev_end = uint64_t(at) + fhs_ + f.frame_length;
            prev_at = at;
        }
        // frames_ is incomplete when the walk stopped early, and the comparisons below would then
        // report good frames behind the damaged spot.
        if (!walked_) return;
        int reported = 0;
        for (const auto& [at, f] : frames_) {
            if (owner.count(at)) continue;
            // Counting goes on past kMaxPerKind while the printing stops, so that the closing line
            // can give the number left out.
            if (++reported <= kMaxPerKind)
                FindAt(sqd_, at,
                       std::string(f.frame_type == FrameFree ? "free" : "message") +
                           " frame on neither chain");
        }
        if (reported > kMaxPerKind)
            Find(sqd_, Num(reported - kMaxPerKind) + " more frames on neither chain");
        // Catches a link into the middle of another frame, where the bytes happen to look like a
        // header of their own.
        for (auto [at, who] : owner)
            if (!frames_.count(at))
                FindAt(sqd_, at, "chained frame does not start where the frames lie back to back");
    }

    // Entry k must describe message k of the chain: same offset, a UID above the one before and
    // below next_uid, and the hash of the addressee's name. Slots behind the count must be empty
    // or hold a change record.
    void Index() {
        const Bytes& i = b_.index;
        if (i.size() % SQIDX_SIZE != 0)
            Find(sqi_, "size " + Num(i.size()) + " is not a multiple of 12");
        std::vector<SquishIndex> e = Entries(i);
        uint32_t count = base_.message_count;
        if (e.size() < count)
            Find(sqi_, "holds " + Num(e.size()) + " entries, message_count is " + Num(count));
        int bad = 0;
        // `k` counts from 0 while the text counts from 1: k = 2 is reported as entry 3 at offset
        // 24. Several findings may come from one entry, and each of them counts towards the cap.
        auto Bad = [&](size_t k, const std::string& what) {
            if (++bad <= kMaxPerKind)
                FindAt(sqi_, k * SQIDX_SIZE, "entry " + Num(k + 1) + ": " + what);
        };
        uint32_t prev_uid = 0;
        // Bounded by both numbers, as a short index has been reported above and must not be read
        // past its end.
        size_t n = std::min<size_t>(count, e.size());
        for (size_t k = 0; k < n; ++k) {
            const SquishIndex& x = e[k];
            if (Empty(x)) {
                Bad(k, "an empty slot");
                continue;
            }
            // The chain can be shorter than the count when it broke off; entries beyond it have no
            // offset to be compared with.
            if (k < chain.size() && x.frame_offset != chain[k])
                Bad(k, "frame_offset " + Num(x.frame_offset) + ", message " + Num(k + 1) +
                           " of the chain is at " + Num(chain[k]));
            if (x.uid == 0)
                Bad(k, "UID 0");
            else if (x.uid <= prev_uid)
                Bad(k, "UID " + Num(x.uid) + " not above the one before (" + Num(prev_uid) + ")");
            if (x.uid >= base_.next_uid)
                Bad(k, "UID " + Num(x.uid) + " not below next_uid " + Num(base_.next_uid));
            // Keeps the highest UID so far, not the last one: for 5, 3, 4 both 3 and 4 are
            // reported.
            prev_uid = std::max(prev_uid, x.uid);
            SquishFrame f;
            // The hash can be compared only when the entry leads to a readable message frame. The
            // read flag shares the field with the hash and is masked off first.
            if (FrameFault(d_, x.frame_offset, end_, fhs_, &f, FrameMessage).empty()) {
                uint32_t want = NameHash(HeaderAt(d_, x.frame_offset, fhs_));
                if ((x.name_hash & ~SQIDX_READ_FLAG) != want)
                    Bad(k, "name_hash " + Hex(x.name_hash) + ", the addressee's is " + Hex(want));
            }
        }
        if (bad > kMaxPerKind) Find(sqi_, Num(bad - kMaxPerKind) + " more damaged entries");
        // A record can still be there when the completion in memory did not succeed; it is then no
        // finding.
        std::optional<size_t> intent = IntentSlot(e, count);
        for (size_t k = n; k < e.size(); ++k) {
            if (Empty(e[k]) || (intent && *intent == k)) continue;
            FindAt(sqi_, k * SQIDX_SIZE,
                   "slot " + Num(k + 1) + " behind the count is neither empty nor a change record");
            // One finding stands for the whole tail, since leftover entries tend to come in runs.
            break;
        }
    }

    // The file is an array of 4-byte UIDs with the user number as subscript, so the entry at
    // offset 12 belongs to user 3. A base without the file passes.
    void Lastread() {
        if (!b_.has_lastread) return;
        const Bytes& l = b_.lastread;
        if (l.size() % 4 != 0) Find(sql_, "size " + Num(l.size()) + " is not a multiple of 4");
        int bad = 0;
        for (size_t at = 0; at + 4 <= l.size(); at += 4) {
            uint32_t uid = GetLe32(l.data() + at);
            // The UID test must stay in front of the increment: `&&` then counts only the entries
            // that are too high.
            if (uid >= base_.next_uid && ++bad <= kMaxPerKind)
                FindAt(sql_, at,
                       "user " + Num(at / 4) + " has read up to UID " + Num(uid) +
                           ", not below next_uid " + Num(base_.next_uid));
        }
        if (bad > kMaxPerKind) Find(sql_, Num(bad - kMaxPerKind) + " more entries above next_uid");
    }

    const Base& b_;
    const Bytes& d_;
    std::string sqd_, sqi_, sql_;
    Report* r_;
    SquishBase base_;
    uint32_t fhs_ = SQFRAME_SIZE;
    // Where the frames end: end_offset from the base header, or the file size when that lies
    // outside the file. Set by Header.
    uint64_t end_ = 0;
    // The frames Walk met, by offset; it covers the whole file only when walked_ is true.
    std::map<uint32_t, SquishFrame> frames_;
    bool walked_ = false;
};

// Loads the three files; false (with the reason in the report) when the
// base cannot be read.
bool LoadBase(Env* env, const std::string& name, Base* b, Report* r) {
    for (auto [ext, out] : {std::pair{".sqd", &b->data}, std::pair{".sqi", &b->index}}) {
        // LoadWhole gives 0 for a file read, a positive value for a file that does not exist and a
        // negative one for an error. Both .sqd and .sqi must be there.
        int rc = LoadWhole(env, name + ext, out);
        if (rc != 0) {
            r->unreadable = rc > 0 ? name + ext + ": no such file" : Why(name + ext);
            return false;
        }
    }
    int rc = LoadWhole(env, name + ".sql", &b->lastread);
    // Here only an error counts, because a base need not have a lastread file.
    if (rc < 0) {
        r->unreadable = Why(name + ".sql");
        return false;
    }
    b->has_lastread = rc == 0;
    return true;
}

// The check of loaded files. An interrupted change is completed in memory
// first; `checked` receives the files as checked.
Report CheckLoaded(const Base& raw, const std::string& name, Base* checked,
                   std::vector<uint32_t>* chain) {
    Report r;
    Base b = raw;
    // A shorter file has no header to take message_count from, so the search for a change record
    // is skipped and the checker reports the size.
    if (raw.data.size() >= SQBASE_SIZE) {
        SquishBase h =
            SquishBaseDecode(std::span<const uint8_t, SQBASE_SIZE>(raw.data.data(), SQBASE_SIZE));
        std::optional<size_t> slot = IntentSlot(Entries(raw.index), h.message_count);
        if (slot) {
            // The note is added only when the completion worked; otherwise the raw files are
            // checked as they are.
            if (std::optional<Base> done = Completed(raw)) {
                b = *done;
                r.notes.push_back(name + ".sqi at " + Num(*slot * SQIDX_SIZE) +
                                  ": a change another program left unfinished; its next "
                                  "change of the base completes it, and this check looked at "
                                  "the base as completed");
            }
        }
    }
    SquishChecker c(b, name, &r);
    c.Run();
    // Repair and pack build their new files from this copy, so a completed change becomes part of
    // what they write.
    if (checked) *checked = b;
    if (chain) *chain = c.chain;
    return r;
}

// ---------------------------------------------------------------------------
// Squish: writing a new base

// Puts new files in place of a base's files: each is written beside first;
// then the live files get backup names as second links; then the new files
// take the live names, the index first. A failure before the first rename
// leaves the old base untouched; one after it puts the old index back.
// `files` holds (extension, bytes) pairs.
std::string Install(Env* env, const std::string& name,
                    const std::vector<std::pair<std::string, const Bytes*>>& files) {
    // The new files in the order of `files`: made[k] belongs to files[k], which the renaming below
    // relies on.
    std::vector<BesideFile> made;
    auto drop = [&] { DropNewFiles(env, &made); };
    if (std::string why = WriteNewFiles(env, name, files, &made); !why.empty()) return why;
    std::vector<std::string> linked;
    auto unlink_backups = [&] {
        for (const std::string& b : linked) RemoveFile(env, b.c_str());
    };
    for (const auto& [ext, bytes] : files) {
        std::string live = name + ext, backup = Backup(live);
        // No backup is made for a file that did not exist. The rollback reads the missing backup
        // as a sign to delete the new file rather than put an old one back.
        if (!Exists(env, live)) continue;  // a lastread file made new
        // A second link leaves the live name in place, so the base stays complete under its own
        // names up to the first rename.
        if (LinkFile(env, live, backup) != 0) {
            std::string why = Why("cannot keep the old " + live + " as " + backup);
            unlink_backups();
            drop();
            return why;
        }
        linked.push_back(backup);
    }
    // The index goes first: should the data file not follow, the old index
    // returns beside the old data file.
    std::vector<size_t> order;
    // Two passes put the .sqd behind the rest whatever the order of `files`: .sql, .sqi, .sqd
    // gives 0, 1, 2, and .sqd, .sqi gives 1, 0.
    for (size_t k = 0; k < files.size(); ++k)
        if (files[k].first != ".sqd") order.push_back(k);
    for (size_t k = 0; k < files.size(); ++k)
        if (files[k].first == ".sqd") order.push_back(k);
    std::vector<std::string> renamed;
    for (size_t k : order) {
        std::string live = name + files[k].first;
        if (RenameFile(env, made[k].path.c_str(), live.c_str()) != 0) {
            std::string why = Why("cannot give the new file the name " + live);
            // Renaming the backup over the live name restores the old file and uses the backup up.
            // The backups of files not yet renamed are removed just after, then the new files
            // still lying beside.
            for (const std::string& r : renamed) {
                if (Exists(env, Backup(r)))
                    (void)RenameFile(env, Backup(r).c_str(), r.c_str());
                else
                    RemoveFile(env, r.c_str());
            }
            unlink_backups();
            drop();
            return why;
        }
        renamed.push_back(live);
    }
    return "";
}

// The data file's backup goes last and only when the others went: while it
// stands, it tells the next run how far a swap got.
void ReleaseBackups(Env* env, const std::string& name) {
    // Stops at the first removal that fails, which leaves the .sqd backup standing for RecoverSwap
    // to find.
    for (const char* ext : {".sql", ".sqi", ".sqd"}) {
        std::string b = Backup(name + ext);
        if (Exists(env, b) && RemoveFile(env, b.c_str()) != 0) return;
    }
}

// Holds the base's lock while a tool rewrites it.
class BaseLock {
  public:
    // A constructor cannot return a verdict, so the caller must look at error(): empty means the
    // lock is held. Programs that have the files open for writing are looked for before the lock
    // is tried.
    BaseLock(Env* env, const std::string& name) {
        error_ = OpenForWritingElsewhere(env, name, {".sqd", ".sqi"});
        if (!error_.empty()) return;
        fd_ = OpenFile(env, (name + ".sqd").c_str(), O_RDWR);
        if (!fd_) {
            error_ = Why(name + ".sqd");
            return;
        }
        if (_SquishLockBase(fd_) != 0) {
            error_ = name +
                     ".sqd: locked by another program (a tosser, an editor or NALO "
                     "itself at work); run nalofix between their runs";
            // Closed so that the destructor does not release a lock that another program holds.
            fd_.close();
        }
    }
    ~BaseLock() {
        if (fd_) _SquishUnlockBase(fd_);
    }
    const std::string& error() const { return error_; }

  private:
    // The lock belongs to this open file, the one that had the live name at the start. Renaming a
    // new file into place does not carry the lock over to it.
    Fd fd_;
    std::string error_;
};

// The start of a repair or a pack: no old files an earlier one kept (of the
// extensions it replaces), the base's lock taken into `lock`, the base read
// into `raw`. False with res->error set when the job cannot go on.
bool StartRewrite(Env* env, const std::string& name, std::initializer_list<const char*> exts,
                  std::optional<BaseLock>& lock, Base* raw, FixResult* res) {
    res->error = KeptOldFiles(env, name, exts);
    if (!res->error.empty()) return false;
    // The lock lives in the caller's optional and so lasts until the repair or pack returns, after
    // the swap. The base is read only once the lock is held, so that what was read is what gets
    // replaced.
    lock.emplace(env, name);
    if (!lock->error().empty()) {
        res->error = lock->error();
        return false;
    }
    Report r;
    if (!LoadBase(env, name, raw, &r)) {
        res->error = r.unreadable;
        return false;
    }
    return true;
}

// A message frame that a repair has found, with what the index knows of it.
struct Kept {
    // The offset in the old file at first; in the list of messages RepairSquish replaces it by the
    // offset in the new file.
    uint32_t at = 0;
    SquishFrame f;
    uint32_t uid = 0;  // from the index, 0 when none names the frame
    // Either 0 or SQIDX_READ_FLAG, ready to be combined with the name hash.
    uint32_t read_flag = 0;
};

// Lastread entries above the last UID come down to it.
Bytes FixLastread(const Bytes& l, uint32_t last_uid, bool* changed) {
    // Works on a copy and cuts it to whole entries, so 10 bytes become 8. With a last UID of 40,
    // an entry of 57 becomes 40 and one of 12 stays. `changed` reports either kind of edit.
    Bytes out = l;
    out.resize(l.size() / 4 * 4);
    *changed = out.size() != l.size();
    for (size_t at = 0; at + 4 <= out.size(); at += 4) {
        if (GetLe32(out.data() + at) > last_uid) {
            PutLe32(out.data() + at, last_uid);
            *changed = true;
        }
    }
    return out;
}

// Reads the installed files back through the ordinary check and returns an empty string when they
// pass. Otherwise the first finding or the read error is quoted, and the backups are left alone.
std::string CheckAfter(Env* env, const std::string& name) {
    Report after = CheckSquish(env, name);
    if (after.ExitCode() == 0) return "";
    return "the new base does not pass the check (" +
           (after.unreadable.empty() ? after.findings.front() : after.unreadable) +
           "); the old files are kept as " + Backup(name + ".sqd") + " and " +
           Backup(name + ".sqi");
}

}  // namespace

// ---------------------------------------------------------------------------

Report CheckSquish(Env* env, const std::string& name) {
    // Only reads, and takes no lock. CheckAfter and RecoverSwap call it while backups still stand,
    // which is why a backup found below is a note and not a finding.
    Report r;
    Base raw;
    if (!LoadBase(env, name, &raw, &r)) return r;
    r = CheckLoaded(raw, name, nullptr, nullptr);
    for (const char* ext : {".sqd", ".sqi", ".sql"})
        if (Exists(env, Backup(name + ext)))
            r.notes.push_back(Backup(name + ext) + ": an old file an earlier repair or pack kept");
    return r;
}

// The end of a repair or a pack: the new files installed, the new base
// checked, and only then the old files let go. res->done when all went well,
// else res->error says what stopped it (the old files are still kept).
void FinishRewrite(Env* env, const std::string& name,
                   const std::vector<std::pair<std::string, const Bytes*>>& files,
                   size_t bytes_after, FixResult* res) {
    res->error = Install(env, name, files);
    if (!res->error.empty()) return;
    // Set only once the new files are in place; until then the caller's earlier value stands.
    res->bytes_after = bytes_after;
    res->error = CheckAfter(env, name);
    if (!res->error.empty()) return;
    ReleaseBackups(env, name);
    res->done = true;
}

// Collects message frames from the chain, from the file itself and from the index, drops those
// that overlap, gives out ascending UIDs and writes new data and index files around them. The old
// files are replaced only at the end, by FinishRewrite; a base without findings is left as it is.
FixResult RepairSquish(Env* env, const std::string& name) {
    FixResult res;
    std::optional<BaseLock> lock;
    Base raw;
    if (!StartRewrite(env, name, {".sqd", ".sqi", ".sql"}, lock, &raw, &res)) return res;
    Report r;
    Base b;
    r = CheckLoaded(raw, name, &b, nullptr);
    // Both sizes start out equal, so a return before the swap reports no change in size.
    res.bytes_before = res.bytes_after = raw.data.size();
    // Notes alone do not cause a rewrite: a change cut short that completes well in memory is left
    // for the next program to finish on disk.
    if (r.findings.empty()) {
        res.done = true;
        res.kept = r.messages;
        return res;
    }
    const Bytes& d = b.data;
    SquishBase base;
    if (d.size() >= SQBASE_SIZE)
        base = SquishBaseDecode(std::span<const uint8_t, SQBASE_SIZE>(d.data(), SQBASE_SIZE));
    const uint32_t fhs = SQFRAME_SIZE;
    const uint64_t size = d.size();
    std::vector<SquishIndex> entries = Entries(b.index);

    // Frames behind end_offset belong to messages that were never placed,
    // unless the chain or the index names them (end_offset is then wrong).
    uint64_t limit =
        base.end_offset >= SQBASE_SIZE && base.end_offset <= size ? base.end_offset : size;
    // Offsets are stored in 32 bits, so a larger one cannot belong to a frame. Free frames are
    // refused too, since the links and entries tested here must lead to messages.
    auto sound = [&](uint64_t at, uint64_t lim, SquishFrame* f) {
        return at <= 0xFFFFFFFFu && FrameFault(d, at, lim, fhs, f, FrameMessage).empty();
    };
    {
        SquishFrame f;
        std::set<uint32_t> seen;
        // Follows the chain with the whole file as bound and `seen` as the guard against loops.
        // One linked frame ending behind end_offset is enough to lift the limit to the file size.
        for (uint32_t at = base.first_frame; at && seen.insert(at).second && sound(at, size, &f);
             at = f.next_frame)
            if (at + fhs + f.frame_length > limit) limit = size;
        for (const SquishIndex& e : entries)
            if (sound(e.frame_offset, size, &f) && e.frame_offset + fhs + f.frame_length > limit)
                limit = size;
        // A true end_offset lies where a frame ends: one that runs across
        // it (bytes slipped in, a stale header) is no bound.
        for (uint64_t at = SQBASE_SIZE; limit < size && at + SQFRAME_SIZE <= size;) {
            if (FrameFault(d, at, size, fhs, &f).empty()) {
                uint64_t end = at + fhs + f.frame_length;
                // With end_offset 600, a frame from 584 to 900 begins before the bound and ends
                // behind it, so the bound is given up.
                if (at < limit && end > limit) limit = size;
                at = end;
            } else {
                // Past damage a frame can begin at any byte, so the search goes on one byte at a
                // time.
                ++at;
            }
        }
    }

    std::map<uint32_t, Kept> found;  // by offset
    // Offsets of spots or frames that could not be saved. As a set it counts a spot once even when
    // the chain, the walk and the index all lead to it.
    std::set<uint32_t> unreadable;
    // A link or entry that leads to a frame header that cannot be read (one
    // that leads to no frame header at all is merely stale).
    auto bad_link = [&](uint64_t at) {
        // The frame id must be there while the rest of the header fails. A whole frame of the
        // wrong type, such as a freed one, is not counted as lost.
        SquishFrame f;
        if (at >= SQBASE_SIZE && at + SQFRAME_SIZE <= limit &&
            GetLe32(d.data() + at) == SQUISH_FRAME_ID && !FrameFault(d, at, size, fhs, &f).empty())
            unreadable.insert(uint32_t(at));
    };
    // `found` is sorted by offset, so the order of the messages has to be kept apart; it need not
    // follow their places in the file.
    std::vector<uint32_t> chain_order;
    {
        SquishFrame f;
        std::set<uint32_t> seen;
        for (uint32_t at = base.first_frame; at && seen.insert(at).second; at = f.next_frame) {
            if (!sound(at, limit, &f)) {
                bad_link(at);
                break;
            }
            found[at] = Kept{at, f, 0, 0};
            chain_order.push_back(at);
        }
    }
    // The frames as they lie in the file; past a damaged spot the next frame
    // is found by its id.
    for (uint64_t at = SQBASE_SIZE; at + SQFRAME_SIZE <= limit;) {
        SquishFrame f;
        // No type is asked for here, so a whole free frame is stepped over in one go and old
        // message bytes inside it are not brought back. Using emplace leaves frames known from the
        // chain as they are.
        if (FrameFault(d, at, limit, fhs, &f).empty()) {
            if (f.frame_type == FrameMessage)
                found.emplace(uint32_t(at), Kept{uint32_t(at), f, 0, 0});
            at += fhs + f.frame_length;
            continue;
        }
        // Records only where the damaged stretch starts, so it counts as one however long it is.
        // The search below tests the id first, which rules out most positions cheaply.
        unreadable.insert(uint32_t(at));
        for (++at; at + SQFRAME_SIZE <= limit; ++at)
            if (GetLe32(d.data() + at) == SQUISH_FRAME_ID &&
                FrameFault(d, at, limit, fhs, &f).empty())
                break;
    }
    // Adds messages that neither the chain nor the walk reached but the index still names.
    for (const SquishIndex& e : entries) {
        SquishFrame f;
        if (e.frame_offset == 0) continue;
        if (sound(e.frame_offset, limit, &f))
            found.emplace(e.frame_offset, Kept{e.frame_offset, f, 0, 0});
        else
            bad_link(e.frame_offset);
    }
    // Frames that overlap one kept already are dropped, the chain's first.
    std::vector<uint32_t> order;
    std::set<uint32_t> taken;
    std::map<uint32_t, uint64_t> spans;  // kept: offset -> end
    // Kept frames do not overlap one another, so testing the nearest neighbour on either side is
    // enough. With 256 to 584 kept, a frame at 500 is refused because 584 lies above it, while one
    // at 584 fits.
    auto overlaps = [&](uint32_t at, uint64_t end) {
        auto it = spans.upper_bound(at);
        if (it != spans.end() && it->first < end) return true;
        if (it != spans.begin() && std::prev(it)->second > at) return true;
        return false;
    };
    // The order of the calls decides which of two overlapping frames survives: the first one taken
    // stays.
    auto take = [&](uint32_t at) {
        const Kept& k = found[at];
        uint64_t end = uint64_t(at) + fhs + k.f.frame_length;
        if (taken.count(at) || overlaps(at, end)) return;
        taken.insert(at);
        spans[at] = end;
        order.push_back(at);
    };
    // The chain's frames come first in their own order, then the strays by offset; `order` becomes
    // the message order of the new base.
    for (uint32_t at : chain_order) take(at);
    for (const auto& [at, k] : found) take(at);
    // The kept frames are taken off the list, as another link may have put them there; the ones
    // dropped for overlapping are added.
    for (uint32_t at : taken) unreadable.erase(at);
    for (const auto& [at, k] : found)
        if (!taken.count(at)) unreadable.insert(at);

    // UIDs from the index where they still ascend; the others get the next.
    for (const SquishIndex& e : entries) {
        auto it = found.find(e.frame_offset);
        // The first entry with a UID for a frame wins, and later duplicates are ignored.
        if (it != found.end() && e.uid != 0 && it->second.uid == 0) {
            it->second.uid = e.uid;
            it->second.read_flag = e.name_hash & SQIDX_READ_FLAG;
        }
    }
    std::vector<Kept> msgs;
    uint32_t prev_uid = 0;
    for (uint32_t at : order) {
        Kept k = found[at];
        // UIDs 5, 3, 9 from the index become 5, 6, 9, and a frame without one gets the UID after
        // its predecessor's. The result always ascends, as the index check demands.
        k.uid = k.uid > prev_uid ? k.uid : prev_uid + 1;
        prev_uid = k.uid;
        msgs.push_back(k);
    }
    // Not lowered below the old value, so that UIDs given out before are not used again for new
    // messages.
    const uint32_t next_uid = std::max(base.next_uid, prev_uid + 1);

    // The new data file: kept frames where they lie, the gaps as free
    // frames. A gap too small for a frame header widens the frame before
    // it; a frame with none before it moves behind the others, and its old
    // place joins the free frame in front of the next one.
    Bytes nd(d.begin(), d.begin() + std::min<uint64_t>(size, SQBASE_SIZE));
    // Fills up a header that was cut short, so that frames copied behind it land at the same
    // offsets as in the old file.
    nd.resize(SQBASE_SIZE, 0);
    std::map<uint32_t, uint32_t> moved;    // old offset -> new
    std::map<uint32_t, uint32_t> lengths;  // new offset -> frame_length
    std::vector<uint32_t> free_frames, relocate;
    // The end of what has been copied. nd.size() equals it throughout the loop, which is what
    // keeps the offsets unchanged.
    uint64_t pos = SQBASE_SIZE;
    uint32_t last_at = 0;  // the frame whose slack takes a small gap
    for (const auto& [at, end] : spans) {
        uint64_t gap = at - pos;
        // Happens when the first frame lies 1 to 27 bytes behind the base header. With frames at
        // 270 and 600, the gap of 14 moves the first one; `pos` stays 256, so the second sees a
        // gap of 344 and gets a free frame of length 316 before it.
        if (gap > 0 && gap < fhs && last_at == 0) {
            relocate.push_back(at);
            continue;
        }
        // A gap of exactly 28 bytes becomes a free frame of length 0. The bytes of the gap are
        // copied too, and the header is written over them further down.
        if (gap >= fhs) {
            free_frames.push_back(uint32_t(pos));
            lengths[uint32_t(pos)] = uint32_t(gap - fhs);
        } else if (gap > 0) {
            // A gap here lies directly behind last_at's frame, so a larger frame_length covers it;
            // used_length stays as it was.
            lengths[last_at] += uint32_t(gap);
        }
        nd.insert(nd.end(), d.begin() + pos, d.begin() + end);
        lengths[at] = found[at].f.frame_length;
        moved[at] = at;
        last_at = at;
        pos = end;
    }
    // By now the kept frames are in place, and bytes behind the last one were not copied. The
    // moved frame goes there with its used part only, so it carries no slack.
    for (uint32_t at : relocate) {
        const Kept& k = found[at];
        uint32_t to = uint32_t(nd.size());
        nd.insert(nd.end(), d.begin() + at, d.begin() + at + fhs + k.f.used_length);
        lengths[to] = k.f.used_length;
        moved[at] = to;
    }
    // Must follow the relocation and precede the link loop, which takes its neighbours' offsets
    // from `msgs`. `order` keeps the old offsets, which `found` is keyed by.
    for (Kept& k : msgs) k.at = moved[k.at];

    // Links, frame headers, index.
    std::sort(free_frames.begin(), free_frames.end());
    Bytes ni(msgs.size() * SQIDX_SIZE);
    for (size_t k = 0; k < msgs.size(); ++k) {
        SquishFrame f = found[order[k]].f;
        f.frame_type = FrameMessage;
        f.prev_frame = k ? msgs[k - 1].at : 0;
        f.next_frame = k + 1 < msgs.size() ? msgs[k + 1].at : 0;
        // The length worked out for the new place, including a small gap taken over, and not the
        // one stored in the old header.
        f.frame_length = lengths[msgs[k].at];
        SquishFrameEncode(f,
                          std::span<uint8_t, SQFRAME_SIZE>(nd.data() + msgs[k].at, SQFRAME_SIZE));
        Xmsg x = HeaderAt(nd, msgs[k].at, fhs);
        // The index and the message's own attributes may disagree; the message counts as read when
        // either says so, and a lost index entry does not make it unread.
        uint32_t flag = msgs[k].read_flag | ((x.attributes & AttrRead) ? SQIDX_READ_FLAG : 0);
        SquishIndex e{msgs[k].at, msgs[k].uid, NameHash(x) | flag};
        SquishIndexEncode(e,
                          std::span<uint8_t, SQIDX_SIZE>(ni.data() + k * SQIDX_SIZE, SQIDX_SIZE));
    }
    for (size_t k = 0; k < free_frames.size(); ++k) {
        SquishFrame f;
        f.frame_type = FrameFree;
        f.prev_frame = k ? free_frames[k - 1] : 0;
        f.next_frame = k + 1 < free_frames.size() ? free_frames[k + 1] : 0;
        f.frame_length = lengths[free_frames[k]];
        SquishFrameEncode(
            f, std::span<uint8_t, SQFRAME_SIZE>(nd.data() + free_frames[k], SQFRAME_SIZE));
    }
    // Starts from the old header so that fields not set below keep their values; counts, chain
    // ends and sizes are all worked out anew.
    SquishBase nb = base;
    nb.header_length = SQBASE_SIZE;
    nb.frame_header_size = SQFRAME_SIZE;
    nb.message_count = nb.highest_message = uint32_t(msgs.size());
    nb.first_frame = msgs.empty() ? 0 : msgs.front().at;
    nb.last_frame = msgs.empty() ? 0 : msgs.back().at;
    nb.first_free = free_frames.empty() ? 0 : free_frames.front();
    nb.last_free = free_frames.empty() ? 0 : free_frames.back();
    nb.end_offset = uint32_t(nd.size());
    nb.next_uid = next_uid;
    // Brings the mark down to the highest UID in use, which is below next_uid. With next_uid 50
    // and the last UID 47, a mark of 80 becomes 47 and one of 48 stays.
    if (nb.high_water >= next_uid) nb.high_water = prev_uid;
    SquishBaseEncode(nb, std::span<uint8_t, SQBASE_SIZE>(nd.data(), SQBASE_SIZE));

    // Holds pointers to local buffers, so ni, nd and nl must live until FinishRewrite has
    // returned.
    std::vector<std::pair<std::string, const Bytes*>> files{{".sqi", &ni}, {".sqd", &nd}};
    bool sql_changed = false;
    Bytes nl = FixLastread(b.lastread, next_uid - 1, &sql_changed);
    // The lastread file is replaced only when it existed and needed an edit; otherwise the live
    // one stays untouched.
    if (b.has_lastread && sql_changed) files.insert(files.begin(), {".sql", &nl});
    res.kept = uint32_t(msgs.size());
    res.unreadable = uint32_t(unreadable.size());
    FinishRewrite(env, name, files, nd.size(), &res);
    return res;
}

// Copies the messages in chain order, each cut to its used length, into a data file without free
// frames. It works on a clean base only, because it relies on the chain and the index matching one
// to one.
FixResult PackSquish(Env* env, const std::string& name) {
    FixResult res;
    std::optional<BaseLock> lock;
    Base raw;
    // The .sql is not in the list: UIDs do not change in a pack, so the lastread entries stay
    // right.
    if (!StartRewrite(env, name, {".sqd", ".sqi"}, lock, &raw, &res)) return res;
    Report r;
    Base b;
    std::vector<uint32_t> chain;
    r = CheckLoaded(raw, name, &b, &chain);
    // Past this point chain.size() equals message_count and entry k belongs to chain frame k, so
    // `entries[k]` below needs no bounds test.
    if (!r.findings.empty()) {
        res.error = "the base is damaged (" + r.findings.front() + "); run nalofix --repair first";
        return res;
    }
    const Bytes& d = b.data;
    SquishBase base =
        SquishBaseDecode(std::span<const uint8_t, SQBASE_SIZE>(d.data(), SQBASE_SIZE));
    const uint32_t fhs = SQFRAME_SIZE;
    std::vector<SquishIndex> entries = Entries(b.index);
    Bytes nd(SQBASE_SIZE, 0), ni(chain.size() * SQIDX_SIZE);
    std::vector<uint32_t> to(chain.size());  // new frame offsets
    uint64_t pos = SQBASE_SIZE;
    // A first pass for the new offsets alone, since a frame's next_frame needs the place of the
    // one behind it. Used lengths of 300 and 400 put the frames at 256 and 584 and the end at
    // 1012.
    for (size_t k = 0; k < chain.size(); ++k) {
        SquishFrame f = SquishFrameDecode(
            std::span<const uint8_t, SQFRAME_SIZE>(d.data() + chain[k], SQFRAME_SIZE));
        to[k] = uint32_t(pos);
        pos += fhs + f.used_length;
        // Offsets and end_offset are stored in 32 bits. The test comes before anything is written,
        // so the old base is untouched.
        if (pos > 0xFFFFFFFFu) {
            res.error = "the packed base would not fit 4 GB";
            return res;
        }
    }
    for (size_t k = 0; k < chain.size(); ++k) {
        SquishFrame f = SquishFrameDecode(
            std::span<const uint8_t, SQFRAME_SIZE>(d.data() + chain[k], SQFRAME_SIZE));
        f.prev_frame = k ? to[k - 1] : 0;
        f.next_frame = k + 1 < chain.size() ? to[k + 1] : 0;
        // Without slack the frames lie back to back again, and the copy below takes exactly the
        // used part.
        f.frame_length = f.used_length;
        size_t at = nd.size();
        nd.insert(nd.end(), d.begin() + chain[k], d.begin() + chain[k] + fhs + f.used_length);
        SquishFrameEncode(f, std::span<uint8_t, SQFRAME_SIZE>(nd.data() + at, SQFRAME_SIZE));
        // UID, name hash and read flag are carried over; only the offset changes.
        SquishIndex e = entries[k];
        e.frame_offset = to[k];
        SquishIndexEncode(e,
                          std::span<uint8_t, SQIDX_SIZE>(ni.data() + k * SQIDX_SIZE, SQIDX_SIZE));
    }
    // Message count, next_uid and high_water stay valid, because no message was added, dropped or
    // renumbered.
    SquishBase nb = base;
    nb.first_frame = chain.empty() ? 0 : to.front();
    nb.last_frame = chain.empty() ? 0 : to.back();
    nb.first_free = nb.last_free = 0;
    nb.end_offset = uint32_t(nd.size());
    SquishBaseEncode(nb, std::span<uint8_t, SQBASE_SIZE>(nd.data(), SQBASE_SIZE));
    res.bytes_before = d.size();
    res.kept = uint32_t(chain.size());
    FinishRewrite(env, name, {{".sqi", &ni}, {".sqd", &nd}}, nd.size(), &res);
    return res;
}

// Finishes or undoes a swap that was cut short, judging by the backups found, and returns what the
// user should know. An empty list means that there was nothing to do or that it was settled
// quietly.
std::vector<std::string> RecoverSwap(Env* env, const std::string& name) {
    // The swap links every backup before it renames anything and renames
    // the data file last; the release removes the data file's backup last.
    // So the data file tells how far a swap got.
    std::vector<std::string> notes;
    const std::string sqd = name + ".sqd";
    bool any = false;
    for (const char* ext : {".sql", ".sqi", ".sqd"}) any = any || Exists(env, Backup(name + ext));
    if (!any) return notes;
    // A backup begins as a second link to the old file, so equal inodes mean the live name still
    // stands for the old data file. If the data file has no backup, it counts as not replaced.
    bool replaced = Exists(env, Backup(sqd)) && Inode(env, sqd) != Inode(env, Backup(sqd));
    if (replaced) {
        // The new base stands; the old files go once it passes the check.
        if (CheckSquish(env, name).ExitCode() == 0) {
            // The swap had got to its end, so only the clean-up is made up for.
            ReleaseBackups(env, name);
        } else {
            notes.push_back(
                "the base an earlier repair or pack left does not pass the check; "
                "its old files are kept as " +
                Backup(sqd) + " and " + Backup(name + ".sqi"));
        }
        return notes;
    }
    // The data file is the old one: whatever was renamed already goes back.
    for (const char* ext : {".sqi", ".sql"}) {
        const std::string live = name + ext;
        // Equal inodes mean this file was not renamed, so there is nothing to put back;
        // ReleaseBackups below takes its spare link away.
        if (!Exists(env, Backup(live)) || Inode(env, live) == Inode(env, Backup(live))) continue;
        if (RenameFile(env, Backup(live).c_str(), live.c_str()) != 0) {
            notes.push_back(Why("cannot put back " + live + " from " + Backup(live)));
            // Leaves the remaining backups where they are, so that a later run can try again.
            return notes;
        }
        notes.push_back(live + ": put back from " + Backup(live) +
                        " (an earlier repair or pack was cut short)");
    }
    // The backups still there are second links to the live files, so removing them loses no data.
    ReleaseBackups(env, name);
    return notes;
}

// ---------------------------------------------------------------------------
// *.MSG

Report CheckSdm(Env* env, const std::string& dir_in) {
    Report r;
    // Used for joining names, so it needs the slash at its end; an empty name stays empty and
    // means relative paths.
    std::string dir = dir_in.empty() || dir_in.back() == '/' ? dir_in : dir_in + "/";
    std::unique_ptr<DirReader> reader = env->OpenDir(dir_in.c_str());
    if (!reader) {
        r.unreadable = dir_in + ": " + std::strerror(errno);
        return r;
    }
    std::map<uint32_t, std::string> numbers;  // number -> file name
    uint32_t hwm = 0;
    bool has_hwm = false;  // 1.msg is the high-water-mark message
    // Collected first and sorted, so that the report does not depend on the order in which the
    // directory is read. The order is that of text: 10.msg comes before 2.msg.
    std::vector<std::string> names;
    DirEntry entry;
    int rc;
    while ((rc = reader->Next(&entry)) > 0) names.push_back(entry.name);
    if (rc < 0) {
        r.unreadable = dir_in + ": " + std::strerror(errno);
        return r;
    }
    std::sort(names.begin(), names.end());
    for (const std::string& fname : names) {
        const std::string path = dir + fname;
        if (IsBesideName(fname)) {
            r.notes.push_back(path +
                              ": a temporary file of a write that was cut short; the "
                              "library removes it once its writer is gone");
            continue;
        }
        // Case is ignored here so that a name such as 5.MSG is looked at and reported by the name
        // test below, which accepts lower case only.
        if (fname.size() < 4 || strcasecmp(fname.c_str() + fname.size() - 4, ".msg") != 0) continue;
        std::string stem = fname.substr(0, fname.size() - 4);
        bool digits = !stem.empty() && std::all_of(stem.begin(), stem.end(),
                                                   [](char c) { return c >= '0' && c <= '9'; });
        uint64_t n = 0;
        for (char c : stem) {
            if (c < '0' || c > '9') break;
            // Capped at 1048576, so a long row of digits cannot overflow and still comes out above
            // 65535.
            n = std::min<uint64_t>(n * 10 + uint64_t(c - '0'), 1u << 20);
        }
        // `digits` is false for an empty stem, so stem[0] is read only when there is a character.
        // Leading zeros are refused, as 007.msg and 7.msg would stand for the same number.
        if (!digits || stem[0] == '0' || n > 65535 || fname.substr(stem.size()) != ".msg") {
            r.findings.push_back(path + ": the name is no message number (1.msg to 65535.msg)");
            continue;
        }
        Bytes bytes;
        if (LoadWhole(env, path, &bytes) != 0) {
            r.unreadable = Why(path);
            return r;
        }
        if (bytes.size() < FMSG_SIZE) {
            r.findings.push_back(path + ": " + Num(bytes.size()) +
                                 " bytes, shorter than the 190-byte message header");
            continue;
        }
        struct Field {
            const char* what;
            size_t at, size;
        };
        bool whole = true;
        for (Field f : {Field{"from_name", 0, 36}, Field{"to_name", 36, 36},
                        Field{"subject", 72, 72}, Field{"date_text", 144, 20}}) {
            // The fields end at byte 164, within the 190 bytes made sure of above. Each is
            // searched inside its own width, so a NUL in the next field does not count.
            if (!std::memchr(bytes.data() + f.at, 0, f.size)) {
                r.findings.push_back(path + " at " + Num(f.at) + ": " + f.what +
                                     " has no terminating NUL within its " + Num(f.size) +
                                     " bytes");
                whole = false;
            }
        }
        // A message with a damaged field still counts, as its number is taken.
        numbers[uint32_t(n)] = fname;
        // Needs `whole`, because the comparison below reads from_name up to its NUL.
        if (whole && n == 1) {
            Fmsg h = FmsgDecode(std::span<const uint8_t, FMSG_SIZE>(bytes.data(), FMSG_SIZE));
            if (std::strcmp(h.from_name, hwm_from) == 0) {
                // In this message the reply_to field holds the mark, not a link to another
                // message.
                hwm = h.reply_to;
                has_hwm = true;
            }
        }
    }
    if (SdmRenumberPending(env, dir))
        r.notes.push_back(dir +
                          "nalofix.ren: a renumbering was cut short; nalofix --pack "
                          "--renumber completes it (until then a message may stand under two "
                          "numbers)");
    // The map is sorted by number, so the last key is the highest. The mark message itself is
    // included, and a base holding nothing else has 1 as its highest.
    uint32_t highest = numbers.empty() ? 0 : numbers.rbegin()->first;
    if (has_hwm && hwm > highest)
        r.findings.push_back(dir + "1.msg at 184: the high-water mark " + Num(hwm) +
                             " lies above the highest message " + Num(highest));
    Bytes stamp;
    int srs = LoadWhole(env, dir + "nalo.tim", &stamp);
    // Only a read error ends the check; a directory without the file, or with an empty one,
    // passes.
    if (srs < 0) {
        r.unreadable = Why(dir + "nalo.tim");
        return r;
    }
    if (srs == 0 && !stamp.empty()) {
        // The stamp, then the files the last scan handled (number, change
        // time; and number, modification time, size in two records); a scan
        // cut short may leave its last entry cut short, which reads as none,
        // as does half of a handled file's records.
        const std::string tim = dir + "nalo.tim";
        if (stamp.size() < STAMP_SIZE)
            r.findings.push_back(tim + ": " + Num(stamp.size()) +
                                 " bytes, cut inside its 4-byte stamp");
        else if ((stamp.size() - STAMP_SIZE) % SEEN_SIZE != 0)
            r.notes.push_back(tim +
                              ": its last entry is cut short (a scan was stopped); the "
                              "next scan writes the file anew");
        for (size_t at = STAMP_SIZE; at + SEEN_SIZE <= stamp.size(); at += SEEN_SIZE) {
            uint32_t number = GetLe32(stamp.data() + at);
            // These two marks stand where a message number would and announce a record of
            // HANDLED_SIZE bytes, which has the real number inside.
            if (number == HANDLED_MARK || number == HANDLED_REST_MARK) {
                std::optional<HandledFile> f;
                if (at + HANDLED_SIZE <= stamp.size())
                    f = decode_handled(std::span(stamp).subspan(at).first<HANDLED_SIZE>());
                // Too little data or a record that does not decode: the loop moves on by a single
                // entry and looks at the next one by itself.
                if (!f) continue;
                number = f->number;
                if (number != 0 && number <= 65535) {
                    // Together with the loop's own step this passes over both halves, so the
                    // second is not read as an entry of its own.
                    at += SEEN_SIZE;
                    continue;
                }
            } else if (number <= 65535) {
                continue;
            }
            r.findings.push_back(tim + " at " + Num(at) + ": lists message number " + Num(number));
            // The first bad number ends the scan; entries behind it are not reported.
            break;
        }
    }
    // The mark message is no mail and is taken off. has_hwm is set only after its number was
    // entered, so the difference cannot go below zero.
    r.messages = uint32_t(numbers.size()) - (has_hwm ? 1 : 0);
    return r;
}

}  // namespace doctor
