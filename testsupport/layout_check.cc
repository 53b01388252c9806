// Layout checks of Squish bases and *.MSG directories, from the layouts.
#include "testsupport/layout_check.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>

namespace layout {

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kFrameId = 0xAFAE4453;
constexpr uint32_t kHeader = 256, kFrame = 28, kXmsg = 238, kEntry = 12;
constexpr uint32_t kKill = 1, kJoin = 2, kShift = 3, kNew = 4;

// Base header and frame header field offsets.
namespace hdr {
constexpr size_t count = 4, highest = 8, next_uid = 20, first_frame = 104, last_frame = 108,
                 first_free = 112, last_free = 116, end_offset = 120, frame_size = 130;
}
namespace frm {
constexpr size_t next = 4, prev = 8, length = 12, used = 16, ctrl = 20, type = 24;
}

uint32_t Le32(const Bytes& b, size_t at) {
    if (at + 4 > b.size()) return 0;
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
           uint32_t(b[at + 3]) << 24;
}

uint16_t Le16(const Bytes& b, size_t at) {
    if (at + 2 > b.size()) return 0;
    return uint16_t(b[at] | b[at + 1] << 8);
}

bool ReadWhole(const std::string& path, Bytes* out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

std::string At(uint32_t offset) {
    return " at " + std::to_string(offset);
}

struct Frame {
    uint32_t next = 0, prev = 0, length = 0, used = 0, ctrl = 0;
    uint16_t type = 0;
};

struct Entry {
    uint32_t frame = 0, uid = 0, hash = 0;
    bool empty() const { return frame == 0 && uid == 0 && hash == 0; }
};

// The residue one interrupted change may leave: its record and the frames
// the change moves, which may stand apart from the rules around them.
struct Intent {
    enum Kind { None, New, Kill, Join, Replace } kind = None;
    size_t slot = 0;           // where the record stands
    bool in_count = false;     // a kill whose count is not yet lowered
    std::set<uint32_t> moved;  // the frames it moves
    uint32_t replaced = 0, replacement = 0;
};

class SquishChecker {
  public:
    SquishChecker(const Bytes& d, const Bytes& i, Mode mode) : d_(d), i_(i), mode_(mode) {}

    std::vector<std::string> Run(std::vector<uint32_t>* messages) {
        if (d_.size() < kHeader) {
            Find("data file shorter than its 256-byte header");
            return findings_;
        }
        CheckHeader();
        ReadEntries();
        FindIntent();
        WalkFrames();
        CheckIntentFrames();
        // A replacement swaps one frame of the message chain for another:
        // the chain holds one of the two at the message's place.
        std::vector<uint32_t> chain = WalkChain(first_frame_, last_frame_, 0, "message chain",
                                                intent_.kind != Intent::Replace);
        std::vector<uint32_t> free = WalkChain(first_free_, last_free_, 1, "free chain", true);
        CheckOwnership(chain, free);
        CheckIndex(chain, messages);
        return findings_;
    }

  private:
    void Find(const std::string& what) { findings_.push_back(what); }
    bool Moved(uint32_t offset) const { return intent_.moved.count(offset) != 0; }

    void CheckHeader() {
        if (Le16(d_, 0) != kHeader) Find("header_length is not 256");
        if (Le16(d_, 2) != 0) Find("reserved word at 2 is not 0");
        if (Le16(d_, hdr::frame_size) != kFrame) Find("frame_header_size is not 28");
        for (size_t k = 132; k < kHeader; ++k)
            if (d_[k] != 0) {
                Find("reserved header byte " + std::to_string(k) + " is not 0");
                break;
            }
        count_ = Le32(d_, hdr::count);
        if (Le32(d_, hdr::highest) != count_) Find("highest_message differs from message_count");
        next_uid_ = Le32(d_, hdr::next_uid);
        first_frame_ = Le32(d_, hdr::first_frame);
        last_frame_ = Le32(d_, hdr::last_frame);
        first_free_ = Le32(d_, hdr::first_free);
        last_free_ = Le32(d_, hdr::last_free);
        end_ = Le32(d_, hdr::end_offset);
        if (end_ < kHeader || end_ > d_.size()) {
            Find("end_offset " + std::to_string(end_) + " outside the data file");
            end_ = uint32_t(std::min<size_t>(std::max<uint32_t>(end_, kHeader), d_.size()));
        }
    }

    void ReadEntries() {
        if (i_.size() % kEntry != 0) Find("index size is not a multiple of 12");
        for (size_t at = 0; at + kEntry <= i_.size(); at += kEntry)
            entries_.push_back({Le32(i_, at), Le32(i_, at + 4), Le32(i_, at + 8)});
        if (entries_.size() < count_) Find("index holds fewer entries than message_count");
    }

    // A frame header that lies whole in the data file.
    bool ParseFrame(uint32_t at, Frame* f) const {
        if (at < kHeader || uint64_t(at) + kFrame > d_.size() || Le32(d_, at) != kFrameId)
            return false;
        f->next = Le32(d_, at + frm::next);
        f->prev = Le32(d_, at + frm::prev);
        f->length = Le32(d_, at + frm::length);
        f->used = Le32(d_, at + frm::used);
        f->ctrl = Le32(d_, at + frm::ctrl);
        f->type = Le16(d_, at + frm::type);
        if (f->type > 1 || Le16(d_, at + 26) != 0) return false;
        if (uint64_t(at) + kFrame + f->length > d_.size()) return false;
        if (f->type == 0 && (f->used > f->length || f->used < kXmsg || f->ctrl > f->used - kXmsg))
            return false;
        return true;
    }

    void FindIntent() {
        auto record_at = [this](size_t slot) {
            return slot < entries_.size() ? entries_[slot] : Entry{};
        };
        size_t counted = std::min<size_t>(count_, entries_.size());
        Entry last = counted ? record_at(counted - 1) : Entry{};
        Entry behind = record_at(counted);
        Intent& in = intent_;
        // A kill of a message whose entries behind move down may leave its
        // shift record behind the count, and the move cut at a page boundary.
        std::optional<size_t> shift_at;
        size_t record_slots = 1;
        if (counted && last.uid == 0 && last.hash == kKill && last.frame != 0) {
            in = {Intent::Kill, counted - 1, true, {last.frame}};
            if (behind.hash == kShift && behind.frame == last.frame) record_slots = 2;
        } else if (counted && last.uid == 0 && last.hash == kNew && last.frame != 0) {
            // A new message counted, its entry not yet written.
            in = {Intent::New, counted - 1, true, {last.frame}};
        } else if (!behind.empty()) {
            in.slot = counted;
            if (behind.uid == 0 && behind.hash == kNew) {
                in.kind = Intent::New;
            } else if (behind.hash == kShift) {
                in.kind = Intent::Kill;
                in.in_count = true;
                shift_at = ShiftStandsAt(behind, counted);
            } else if (behind.uid == 0 && behind.hash == kKill) {
                in.kind = Intent::Kill;
            } else if (behind.uid == 0 && behind.hash == kJoin) {
                in.kind = Intent::Join;
            } else if (behind.uid == 0 && behind.hash >= kHeader && behind.hash != behind.frame) {
                in.kind = Intent::Replace;
                in.replacement = behind.frame;
                in.replaced = behind.hash;
                in.moved.insert(behind.hash);
            }
            if (in.kind != Intent::None) in.moved.insert(behind.frame);
        }
        if (in.kind != Intent::None && mode_ == Mode::Strict)
            Find("an intent record of an unfinished change in index slot " +
                 std::to_string(in.slot));
        size_t clean_from = in.kind == Intent::None ? counted : in.slot + record_slots;
        for (size_t k = clean_from; k < entries_.size(); ++k)
            if (!entries_[k].empty()) {
                Find("index slot " + std::to_string(k) + " behind the count is not empty");
                break;
            }
        counted_ = in.in_count ? counted - 1 : counted;
        // The entries as the move will stand once taken up: the slot it
        // stands at goes, the ones behind it follow.
        if (shift_at) entries_.erase(entries_.begin() + long(*shift_at));
    }

    // Where a cut move of the entries behind a killed one stands, by its
    // shift record {frame, UID}, the slots looked at from the last back:
    // the killed entry whole (not begun); the first of two neighbouring
    // slots that name the same frame (a slot not yet moved names its own
    // frame or, cut between its fields, its successor's, which the slot
    // behind still names); or the last counted slot holding the kill
    // record's frame with UID 0 or the UID of the slot before it (the old
    // one). Nothing (a record whose kill does not show) is damage.
    std::optional<size_t> ShiftStandsAt(const Entry& record, size_t counted) {
        for (size_t k = counted; k-- > 0;) {
            const Entry& e = entries_[k];
            const bool cut_record =
                k + 1 == counted && (e.uid == 0 || (k > 0 && entries_[k - 1].uid == e.uid));
            if (e.frame == record.frame && (e.uid == record.uid || cut_record)) return k;
            if (k > 0 && entries_[k - 1].frame == e.frame) return k - 1;
        }
        Find("the shift record in index slot " + std::to_string(counted) +
             " names a kill the index does not show");
        return std::nullopt;
    }

    // Frames lie back to back from the header to end_offset.
    void WalkFrames() {
        for (uint32_t at = kHeader; at < end_;) {
            Frame f;
            if (!ParseFrame(at, &f) || uint64_t(at) + kFrame + f.length > end_) {
                Find("no whole frame" + At(at) + " below end_offset");
                return;
            }
            frames_[at] = f;
            at += kFrame + f.length;
        }
    }

    // The frames a change moves are whole; a new frame may still lie behind
    // end_offset (the space is taken last), and a joined frame's header may
    // lie inside the free frame that spans it now.
    void CheckIntentFrames() {
        for (uint32_t at : intent_.moved) {
            if (frames_.count(at)) continue;
            Frame f;
            bool whole = ParseFrame(at, &f);
            bool behind_end =
                at >= end_ && (intent_.kind == Intent::New ||
                               (intent_.kind == Intent::Replace && at == intent_.replacement));
            if (whole && behind_end) {
                frames_[at] = f;
            } else if (!(whole && intent_.kind == Intent::Join)) {
                Find("the frame of the unfinished change" + At(at) + " is not whole");
            }
        }
    }

    // Walks a chain from its head; returns the frames in order. A frame the
    // change moves may stand in the chain (or at its end behind the tail) and
    // the back links around it may still name it.
    std::vector<uint32_t> WalkChain(uint32_t first, uint32_t last, uint16_t type,
                                    const std::string& name, bool skip_moved) {
        std::vector<uint32_t> order;
        std::set<uint32_t> seen;
        uint32_t prev = 0;
        for (uint32_t at = first; at != 0;) {
            auto it = frames_.find(at);
            if (it == frames_.end()) {
                Find(name + " leads to no frame" + At(at));
                break;
            }
            if (!seen.insert(at).second) {
                Find(name + " loops" + At(at));
                break;
            }
            const Frame& f = it->second;
            if (f.type != type) Find(name + " holds a frame of the other type" + At(at));
            bool loose = mode_ == Mode::AfterStop && (Moved(prev) || Moved(f.prev));
            if (f.prev != prev && !loose)
                Find(name + " back link" + At(at) + " does not name " + std::to_string(prev));
            order.push_back(at);
            prev = at;
            at = f.next;
        }
        // The ends the header names: the chain's own, apart from the frames
        // of the unfinished change.
        std::vector<uint32_t> core;
        for (uint32_t at : order)
            if (!(skip_moved && mode_ == Mode::AfterStop && Moved(at))) core.push_back(at);
        bool loose_first = mode_ == Mode::AfterStop && Moved(first);
        bool loose_last = mode_ == Mode::AfterStop && Moved(last);
        if (!loose_first && first != (core.empty() ? 0 : core.front()))
            Find(name + " does not start where the header says");
        if (!loose_last && last != (core.empty() ? 0 : core.back()))
            Find(name + " does not end where the header says");
        return core;
    }

    void CheckOwnership(const std::vector<uint32_t>& chain, const std::vector<uint32_t>& free) {
        std::map<uint32_t, int> owners;
        for (uint32_t at : chain) ++owners[at];
        for (uint32_t at : free) ++owners[at];
        for (const auto& [at, f] : frames_) {
            int n = owners.count(at) ? owners[at] : 0;
            if (n > 1) Find("frame" + At(at) + " is on both chains");
            if (n == 0 && !(mode_ == Mode::AfterStop && Moved(at)) && at < end_)
                Find("frame" + At(at) + " is on no chain");
        }
    }

    // The counted entries name the message chain in order, with ascending
    // UIDs below next_uid and the addressee's hash.
    void CheckIndex(const std::vector<uint32_t>& chain, std::vector<uint32_t>* messages) {
        if (messages) messages->clear();
        uint32_t last_uid = 0;
        size_t n = std::min(counted_, entries_.size());
        if (chain.size() != n)
            Find("message chain holds " + std::to_string(chain.size()) +
                 " frames, the index counts " + std::to_string(n));
        for (size_t k = 0; k < n; ++k) {
            const Entry& e = entries_[k];
            std::string which = "index entry " + std::to_string(k);
            auto it = frames_.find(e.frame);
            if (it == frames_.end() || it->second.type != 0) {
                Find(which + " names no message frame");
                continue;
            }
            if (messages) messages->push_back(e.frame);
            if (e.uid <= last_uid || e.uid >= next_uid_) Find(which + " has a UID out of order");
            last_uid = e.uid;
            const char* to = reinterpret_cast<const char*>(&d_[e.frame + kFrame + 40]);
            if ((e.hash & 0x7FFFFFFF) != IndexNameHash(std::string(to, strnlen(to, 36))))
                Find(which + " has a hash that is not its addressee's");
            uint32_t on_chain = k < chain.size() ? chain[k] : 0;
            bool swapped = intent_.kind == Intent::Replace && mode_ == Mode::AfterStop &&
                           ((e.frame == intent_.replacement && on_chain == intent_.replaced) ||
                            (e.frame == intent_.replaced && on_chain == intent_.replacement));
            if (e.frame != on_chain && !swapped)
                Find(which + " does not name the chain's frame there");
        }
    }

    const Bytes& d_;
    const Bytes& i_;
    Mode mode_;
    std::vector<std::string> findings_;
    uint32_t count_ = 0, next_uid_ = 0, first_frame_ = 0, last_frame_ = 0, first_free_ = 0,
             last_free_ = 0, end_ = 0;
    std::vector<Entry> entries_;
    size_t counted_ = 0;
    Intent intent_;
    std::map<uint32_t, Frame> frames_;
};

// ---------------------------------------------------------------------------
// JAM

namespace jam {
constexpr uint32_t kBase = 1024, kFixed = 76, kRecord = 8, kLastread = 16, kNone = 0xFFFFFFFF;
constexpr uint32_t kDeleted = 0x80000000;
// Base header and message header field offsets.
constexpr size_t active = 12, base_num = 20;
constexpr size_t revision = 4, reserved = 6, sub_len = 8, msgid_crc = 16, reply_crc = 20,
                 number = 48, attribute = 52, attribute2 = 56, text_offset = 60, text_len = 64;
// Subfield ids and the longest data the layout allows them.
constexpr uint16_t kOAddress = 0, kDAddress = 1, kSender = 2, kReceiver = 3, kMsgId = 4,
                   kReplyId = 5, kSubject = 6, kPid = 7, kKludge = 2000;
}  // namespace jam

struct JamHdr {
    uint32_t offset = 0, end = 0, number = 0, attribute = 0, text_offset = 0, text_len = 0;
    std::map<uint16_t, std::vector<std::string>> fields;
    bool deleted() const { return attribute & jam::kDeleted; }
    const std::string* first(uint16_t id) const {
        auto it = fields.find(id);
        return it == fields.end() || it->second.empty() ? nullptr : &it->second.front();
    }
};

class JamChecker {
  public:
    JamChecker(const Bytes& jhr, const Bytes& jdt, const Bytes& jdx, const Bytes& jlr, Mode mode)
        : h_(jhr), t_(jdt), x_(jdx), l_(jlr), mode_(mode) {}

    std::vector<std::string> Run(std::vector<uint32_t>* messages) {
        if (h_.size() < jam::kBase) {
            Find("header file shorter than its 1024-byte base header");
            return findings_;
        }
        if (std::memcmp(h_.data(), "JAM", 4) != 0) Find("base header without its signature");
        for (size_t k = 24; k < jam::kBase; ++k)
            if (h_[k] != 0) {
                Find("reserved base header byte " + std::to_string(k) + " is not 0");
                break;
            }
        base_ = Le32(h_, jam::base_num);
        if (base_ == 0) Find("base_msg_num is 0");
        if (x_.size() % jam::kRecord != 0) Find("index size is not a multiple of 8");
        if (l_.size() % jam::kLastread != 0) Find("lastread size is not a multiple of 16");
        WalkHeaders();
        CheckRecords(messages);
        CheckUnnamed();
        return findings_;
    }

  private:
    void Find(const std::string& what) { findings_.push_back(what); }

    // Headers lie back to back from the base header to the end of the file.
    void WalkHeaders() {
        for (uint32_t at = jam::kBase; at < h_.size();) {
            JamHdr hd;
            if (!ParseHeader(at, &hd)) {
                Find("no whole message header" + At(at));
                return;
            }
            headers_[at] = hd;
            at = hd.end;
        }
    }

    bool ParseHeader(uint32_t at, JamHdr* hd) const {
        if (uint64_t(at) + jam::kFixed > h_.size() || std::memcmp(&h_[at], "JAM", 4) != 0 ||
            Le16(h_, at + jam::revision) != 1 || Le16(h_, at + jam::reserved) != 0 ||
            Le32(h_, at + jam::attribute2) != 0)
            return false;
        const uint64_t end = uint64_t(at) + jam::kFixed + Le32(h_, at + jam::sub_len);
        if (end > h_.size()) return false;
        for (uint64_t p = at + jam::kFixed; p < end;) {
            if (p + 8 > end || Le16(h_, size_t(p) + 2) != 0) return false;
            const uint32_t len = Le32(h_, size_t(p) + 4);
            if (p + 8 + len > end) return false;
            hd->fields[Le16(h_, size_t(p))].emplace_back(
                reinterpret_cast<const char*>(&h_[size_t(p) + 8]), len);
            p += 8 + len;
        }
        hd->offset = at;
        hd->end = uint32_t(end);
        hd->number = Le32(h_, at + jam::number);
        hd->attribute = Le32(h_, at + jam::attribute);
        hd->text_offset = Le32(h_, at + jam::text_offset);
        hd->text_len = Le32(h_, at + jam::text_len);
        return true;
    }

    // A message's header: its text in the .jdt, its subfields within the
    // lengths the layout allows, its CRCs those of its MSGID and REPLY.
    void CheckMessage(const JamHdr& hd, const std::string& which) {
        if (uint64_t(hd.text_offset) + hd.text_len > t_.size())
            Find(which + ": its text lies outside the text file");
        const std::pair<uint16_t, size_t> limits[] = {{jam::kOAddress, 100}, {jam::kDAddress, 100},
                                                      {jam::kSender, 100},   {jam::kReceiver, 100},
                                                      {jam::kSubject, 100},  {jam::kPid, 40},
                                                      {jam::kKludge, 255}};
        for (const auto& [id, most] : limits)
            for (const std::string& data : FieldsOf(hd, id))
                if (data.size() > most)
                    Find(which + ": subfield " + std::to_string(id) + " too long");
        for (const std::string& data : FieldsOf(hd, jam::kKludge))
            for (const char* zone : {"INTL", "FMPT", "TOPT"})
                if (data.rfind(zone, 0) == 0) Find(which + ": a stored " + zone + " kludge");
        const std::pair<uint16_t, size_t> crcs[] = {{jam::kMsgId, jam::msgid_crc},
                                                    {jam::kReplyId, jam::reply_crc}};
        for (const auto& [id, at] : crcs) {
            const std::string* data = hd.first(id);
            if (Le32(h_, hd.offset + at) != (data ? JamCrcOf(*data, false) : jam::kNone))
                Find(which + ": the CRC of subfield " + std::to_string(id) + " is not its text's");
        }
    }

    static std::vector<std::string> FieldsOf(const JamHdr& hd, uint16_t id) {
        auto it = hd.fields.find(id);
        return it == hd.fields.end() ? std::vector<std::string>() : it->second;
    }

    // Every record is empty or names a header of its number that is not
    // deleted, with the CRC of its addressee; none is named twice; the
    // active count is that of the records that name one.
    void CheckRecords(std::vector<uint32_t>* messages) {
        if (messages) messages->clear();
        uint32_t live = 0;
        for (size_t r = 0; r * jam::kRecord + jam::kRecord <= x_.size(); ++r) {
            const uint32_t crc = Le32(x_, r * jam::kRecord);
            const uint32_t offset = Le32(x_, r * jam::kRecord + 4);
            const std::string which = "index record " + std::to_string(r);
            if (offset == jam::kNone) {
                if (crc != jam::kNone) Find(which + " is half empty");
                continue;
            }
            ++live;
            auto it = headers_.find(offset);
            if (it == headers_.end()) {
                Find(which + " names no header");
                continue;
            }
            const JamHdr& hd = it->second;
            if (!named_.insert(offset).second) Find(which + " names a header named before");
            if (hd.number != uint64_t(base_) + r)
                Find(which + " names the header of another number");
            // After a stop one record may still name the header its kill
            // marked deleted (the bit goes first).
            if (hd.deleted() && !(mode_ == Mode::AfterStop && hd.number == uint64_t(base_) + r &&
                                  ++residues_ == 1))
                Find(which + " names a deleted header");
            const std::string* to = hd.first(jam::kReceiver);
            if (crc != JamCrcOf(to ? *to : std::string(), true))
                Find(which + " has a CRC that is not its addressee's");
            CheckMessage(hd, which);
            if (messages) messages->push_back(offset);
        }
        const uint32_t active = Le32(h_, jam::active);
        const uint32_t off_by = active > live ? active - live : live - active;
        if (off_by > (mode_ == Mode::AfterStop ? 1u : 0u))
            Find("active_msgs " + std::to_string(active) + " but " + std::to_string(live) +
                 " records name a message");
    }

    // A header that is not deleted is named by its record; after a stop one
    // may not be (the header of the interrupted change).
    void CheckUnnamed() {
        for (const auto& [at, hd] : headers_) {
            if (hd.deleted() || named_.count(at)) continue;
            if (mode_ == Mode::AfterStop && ++residues_ == 1) {
                if (hd.number < base_) Find("the unnamed header" + At(at) + " has no number");
                continue;
            }
            Find("header" + At(at) + " is not deleted and no record names it");
        }
    }

    const Bytes& h_;
    const Bytes& t_;
    const Bytes& x_;
    const Bytes& l_;
    Mode mode_;
    uint32_t base_ = 0;
    std::map<uint32_t, JamHdr> headers_;
    std::set<uint32_t> named_;
    size_t residues_ = 0;  // after a stop: what the one stopped change left
    std::vector<std::string> findings_;
};

bool EndsWith(const std::string& name, const char* tail) {
    size_t n = std::strlen(tail);
    return name.size() >= n && name.compare(name.size() - n, n, tail) == 0;
}

bool IsBesideName(const std::string& name) {
    return name.rfind(".msgapi-", 0) == 0 && EndsWith(name, ".tmp");
}

// The names in a directory.
std::vector<std::string> Names(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                names.push_back(e->d_name);
        closedir(d);
    }
    return names;
}

// Temporary files are residue of a stop, and none is left once a write has
// followed. (Their names are never "*.msg", so the message check never
// takes one for a message.)
void CheckBeside(const std::string& dir, Mode mode, std::vector<std::string>* findings) {
    if (mode != Mode::Strict) return;
    for (const std::string& name : Names(dir))
        if (IsBesideName(name)) findings->push_back("temporary file " + name + " left behind");
}

}  // namespace

uint32_t IndexNameHash(const std::string& name) {
    uint32_t h = 0;
    for (unsigned char c : name) {
        uint32_t b = c;
        if (b >= 'A' && b <= 'Z') b += 'a' - 'A';
        h = (h << 4) + b;
        uint32_t g = h & 0xF0000000u;
        if (g) h = h | (g >> 24) | g;
    }
    return h & 0x7FFFFFFFu;
}

uint32_t JamCrcOf(const std::string& bytes, bool fold) {
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char c : bytes) {
        if (fold && c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c + ('a' - 'A'));
        crc ^= c;
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ ((crc & 1) ? 0xEDB88320u : 0u);
    }
    return crc;
}

std::vector<std::string> CheckJamBytes(const Bytes& jhr, const Bytes& jdt, const Bytes& jdx,
                                       const Bytes& jlr, Mode mode,
                                       std::vector<uint32_t>* messages) {
    return JamChecker(jhr, jdt, jdx, jlr, mode).Run(messages);
}

std::vector<std::string> CheckJam(const std::string& base, Mode mode,
                                  std::vector<uint32_t>* messages) {
    std::vector<std::string> findings;
    size_t slash = base.rfind('/');
    CheckBeside(slash == std::string::npos ? "." : base.substr(0, slash), mode, &findings);
    Bytes jhr, jdt, jdx, jlr;
    const bool have_jhr = ReadWhole(base + ".jhr", &jhr);
    const bool have_jdt = ReadWhole(base + ".jdt", &jdt);
    const bool have_jdx = ReadWhole(base + ".jdx", &jdx);
    const bool have_jlr = ReadWhole(base + ".jlr", &jlr);
    if (!have_jhr) {
        // A stop while creating the base: the header file, named last, makes
        // it; the files before it hold nothing.
        if ((have_jdt || have_jdx || have_jlr) &&
            (mode == Mode::Strict || !jdt.empty() || !jdx.empty()))
            findings.push_back("base files without their header file");
        return findings;
    }
    if (!have_jdt || !have_jdx) findings.push_back("header file without its text or index file");
    if (!have_jlr && mode == Mode::Strict) findings.push_back("no lastread file");
    std::vector<std::string> base_findings = CheckJamBytes(jhr, jdt, jdx, jlr, mode, messages);
    findings.insert(findings.end(), base_findings.begin(), base_findings.end());
    return findings;
}

std::vector<std::string> CheckSquishBytes(const Bytes& data, const Bytes& index, Mode mode,
                                          std::vector<uint32_t>* messages) {
    return SquishChecker(data, index, mode).Run(messages);
}

std::vector<std::string> CheckSquish(const std::string& base, Mode mode,
                                     std::vector<uint32_t>* messages) {
    std::vector<std::string> findings;
    size_t slash = base.rfind('/');
    CheckBeside(slash == std::string::npos ? "." : base.substr(0, slash), mode, &findings);
    Bytes data, index;
    bool have_data = ReadWhole(base + ".sqd", &data);
    bool have_index = ReadWhole(base + ".sqi", &index);
    if (!have_data && !have_index) return findings;  // no base (yet)
    if (!have_data) {
        findings.push_back("index file without its data file");
        return findings;
    }
    if (!have_index) {
        // A stop while creating the base: its data file, empty, is named
        // before its index is made.
        std::vector<std::string> base_findings = CheckSquishBytes(data, {}, mode, messages);
        findings.insert(findings.end(), base_findings.begin(), base_findings.end());
        if (mode == Mode::Strict || Le32(data, hdr::count) != 0 ||
            Le32(data, hdr::first_frame) != 0)
            findings.push_back("data file without its index file");
        return findings;
    }
    std::vector<std::string> base_findings = CheckSquishBytes(data, index, mode, messages);
    findings.insert(findings.end(), base_findings.begin(), base_findings.end());
    return findings;
}

std::vector<std::string> CheckSdm(const std::string& dir, Mode mode) {
    std::vector<std::string> findings;
    CheckBeside(dir, mode, &findings);
    struct Field {
        size_t at, size;
        const char* name;
    } fields[] = {
        {0, 36, "from_name"}, {36, 36, "to_name"}, {72, 72, "subject"}, {144, 20, "date_text"}};
    for (const std::string& name : Names(dir)) {
        if (!EndsWith(name, ".msg")) continue;
        Bytes b;
        if (!ReadWhole(dir + "/" + name, &b)) {
            findings.push_back(name + " cannot be read");
            continue;
        }
        if (b.size() < 190) {
            findings.push_back(name + " is shorter than a stored header (" +
                               std::to_string(b.size()) + " bytes)");
            continue;
        }
        for (const Field& f : fields)
            if (!std::memchr(b.data() + f.at, 0, f.size))
                findings.push_back(name + ": " + f.name + " is not NUL-terminated");
    }
    return findings;
}

}  // namespace layout
