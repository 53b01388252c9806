// The base doctor for JAM bases: the check, a repair that rebuilds the index
// from the headers, and a pack (see doctor.h).
//
// A new base is written beside the old one and swapped in by rename. No
// order of renames leaves a pair of files that fit each other, so the swap
// takes the header file's name away first (a base without it is refused by
// every open, and made anew only when the other files hold nothing), puts
// the new index and texts in place, and names the new header file last,
// which makes the base whole again. Until the new base passes the check the
// old files stay under backup names; the next run puts them back when a
// stop left the header file's name empty.
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <span>

#include "api_jam.h"
#include "baselock.h"
#include "doctor/doctor.h"
#include "doctor/internal.h"
#include "msgapi_internal.h"
#include "msgenv.h"
#include "util/env.h"
#include "util/fd.h"

namespace doctor {

using namespace internal;

namespace {

// The extensions a repair or pack replaces, in the order of the swap: the
// header file last. The lastread file stays as it is.
constexpr const char* kSwapped[] = {".jdx", ".jdt", ".jhr"};

struct JamFiles {
    Bytes jhr, jdt, jdx, jlr;
    bool has_jlr = false;
};

bool LoadJam(Env* env, const std::string& name, JamFiles* f, std::string* why) {
    for (auto [ext, out] : {std::pair{".jhr", &f->jhr}, {".jdt", &f->jdt}, {".jdx", &f->jdx}}) {
        int rc = LoadWhole(env, name + ext, out);
        if (rc == 0) continue;
        *why = rc > 0 ? name + ext + ": no such file" : Why(name + ext);
        if (rc > 0 && std::string(ext) == ".jhr" && Exists(env, Backup(name + ext)))
            *why +=
                " (a repair or pack was cut short; nalofix --repair or --pack puts the old "
                "base back)";
        return false;
    }
    int rc = LoadWhole(env, name + ".jlr", &f->jlr);
    if (rc < 0) {
        *why = Why(name + ".jlr");
        return false;
    }
    f->has_jlr = rc == 0;
    return true;
}

JamBase BaseOf(const JamFiles& f) {
    return JamBaseDecode(std::span<const uint8_t, JAM_BASE_SIZE>(f.jhr.data(), JAM_BASE_SIZE));
}

std::vector<JamIndex> RecordsOf(const JamFiles& f) {
    std::vector<JamIndex> out;
    for (size_t at = 0; at + JAM_INDEX_SIZE <= f.jdx.size(); at += JAM_INDEX_SIZE)
        out.push_back(JamIndexDecode(
            std::span<const uint8_t, JAM_INDEX_SIZE>(f.jdx.data() + at, JAM_INDEX_SIZE)));
    return out;
}

// Why no whole header starts at `at` ("" when one does, then in `m`).
std::string HeaderFault(const JamFiles& f, uint64_t at, JamMessage* m) {
    if (at < JAM_BASE_SIZE) return "offset into the base header";
    if (at + JAM_FIXED_SIZE > f.jhr.size()) return "header past the end of the file";
    const JamHeader h = JamHeaderDecode(
        std::span<const uint8_t, JAM_FIXED_SIZE>(f.jhr.data() + at, JAM_FIXED_SIZE));
    if (h.signature != JAM_SIGNATURE) return "no header signature";
    if (at + JAM_FIXED_SIZE + h.subfield_len > f.jhr.size())
        return "subfield_len " + Num(h.subfield_len) + " runs past the end of the file";
    if (!JamMessageDecode(
            std::span<const uint8_t>(f.jhr.data() + at, JAM_FIXED_SIZE + h.subfield_len), m))
        return "a subfield's length runs past subfield_len " + Num(h.subfield_len);
    return "";
}

// Why the text of `h` is not in the .jdt ("" when it is).
std::string TextFault(const JamFiles& f, const JamHeader& h) {
    if (uint64_t(h.text_offset) + h.text_len <= f.jdt.size()) return "";
    return "text at " + Num(h.text_offset) + " (" + Num(h.text_len) +
           " bytes) runs past the end of the .jdt (" + Num(f.jdt.size()) + " bytes)";
}

uint32_t ReceiverCrc(const JamMessage& m) {
    const std::string* to = JamFind(m, jamsf::ReceiverName);
    return JamNameCrc(to ? *to : std::string());
}

// Headers that lie back to back from the base header on, by offset; the
// walk ends at the first spot that holds none (`stop`, with why).
std::map<uint32_t, JamMessage> Walk(const JamFiles& f, uint64_t* stop, std::string* why) {
    std::map<uint32_t, JamMessage> out;
    uint64_t at = JAM_BASE_SIZE;
    while (at < f.jhr.size()) {
        JamMessage m;
        *why = HeaderFault(f, at, &m);
        if (!why->empty()) break;
        const uint64_t next = at + JAM_FIXED_SIZE + m.fixed.subfield_len;
        out.emplace(uint32_t(at), std::move(m));
        at = next;
    }
    *stop = at;
    return out;
}

class JamChecker {
  public:
    JamChecker(const JamFiles& f, const std::string& name, Report* r)
        : f_(f), jhr_(name + ".jhr"), jdx_(name + ".jdx"), jlr_(name + ".jlr"), r_(r) {}

    void Run() {
        if (f_.jhr.size() < JAM_BASE_SIZE) {
            Find(jhr_, "shorter than its 1024-byte base header (" + Num(f_.jhr.size()) + " bytes)");
            return;
        }
        const JamBase base = BaseOf(f_);
        if (base.signature != JAM_SIGNATURE) FindAt(jhr_, 0, "no base header signature");
        if (base.base_msg_num == 0) FindAt(jhr_, 20, "base_msg_num is 0");
        uint64_t stop;
        std::string why;
        walked_ = Walk(f_, &stop, &why);
        if (stop < f_.jhr.size())
            FindAt(jhr_, stop, why + "; the headers behind it cannot be walked");
        Records(base);
        Unnamed();
        if (base.active_msgs != live_)
            FindAt(jhr_, 12,
                   "active_msgs is " + Num(base.active_msgs) + ", the index names " + Num(live_) +
                       " messages");
        if (f_.has_jlr && f_.jlr.size() % JAM_LASTREAD_SIZE != 0)
            Find(jlr_, "size " + Num(f_.jlr.size()) + " is not a multiple of 16");
        r_->messages = live_;
    }

  private:
    void Find(const std::string& file, const std::string& what) {
        r_->findings.push_back(file + ": " + what);
    }
    void FindAt(const std::string& file, uint64_t at, const std::string& what) {
        r_->findings.push_back(file + " at " + Num(at) + ": " + what);
    }

    void Records(const JamBase& base) {
        if (f_.jdx.size() % JAM_INDEX_SIZE != 0)
            Find(jdx_, "size " + Num(f_.jdx.size()) + " is not a multiple of 8");
        const std::vector<JamIndex> recs = RecordsOf(f_);
        int bad = 0;
        auto Bad = [&](size_t r, const std::string& what) {
            if (++bad <= kMaxPerKind)
                FindAt(jdx_, r * JAM_INDEX_SIZE,
                       "record of number " + Num(uint64_t(base.base_msg_num) + r) + ": " + what);
        };
        std::map<uint32_t, size_t> by_offset;
        for (size_t r = 0; r < recs.size(); ++r) {
            const JamIndex& rec = recs[r];
            if (!rec.live()) continue;
            ++live_;
            const uint32_t at = rec.header_offset;
            auto [it, fresh] = by_offset.emplace(at, r);
            if (!fresh)
                Bad(r, "names the header at " + Num(at) + " that the record of number " +
                           Num(uint64_t(base.base_msg_num) + it->second) + " names");
            JamMessage m;
            auto w = walked_.find(at);
            std::string fault = w != walked_.end() ? "" : HeaderFault(f_, at, &m);
            if (!fault.empty()) {
                Bad(r, "names no header at " + Num(at) + " (" + fault + ")");
                continue;
            }
            if (w != walked_.end()) m = w->second;
            named_.insert(at);
            if (m.fixed.message_number != uint64_t(base.base_msg_num) + r) {
                Bad(r, "the header at " + Num(at) + " holds number " + Num(m.fixed.message_number));
                if (m.fixed.deleted()) Bad(r, "names the deleted header at " + Num(at));
            } else if (m.fixed.deleted()) {
                // The layout lets a program kill by the header's bit alone.
                r_->notes.push_back(jdx_ + " at " + Num(r * JAM_INDEX_SIZE) + ": number " +
                                    Num(uint64_t(base.base_msg_num) + r) +
                                    " was killed by its header's bit alone; the library empties "
                                    "its record at its next change");
                --live_;
                continue;
            }
            if (std::string t = TextFault(f_, m.fixed); !t.empty())
                Bad(r, "the header at " + Num(at) + ": " + t);
            if (rec.name_crc != ReceiverCrc(m))
                Bad(r,
                    "name_crc " + Hex(rec.name_crc) + ", the receiver's is " + Hex(ReceiverCrc(m)));
        }
        if (bad > kMaxPerKind) Find(jdx_, Num(bad - kMaxPerKind) + " more damaged records");
    }

    // A header that is not deleted belongs to a record. One that a later
    // header of its number supersedes is what a move leaves behind; any
    // other is a message the index lost (damage, or a program stopped
    // between writing a header and its record), which a repair indexes.
    void Unnamed() {
        std::map<uint32_t, uint32_t> latest;  // number -> offset of its last header
        for (const auto& [at, m] : walked_) latest[m.fixed.message_number] = at;
        int n = 0, superseded = 0;
        for (const auto& [at, m] : walked_) {
            if (m.fixed.deleted() || named_.count(at)) continue;
            const uint32_t later = latest[m.fixed.message_number];
            if (later != at) {
                if (++superseded <= kMaxPerKind)
                    r_->notes.push_back(jhr_ + " at " + Num(at) + ": the header of number " +
                                        Num(m.fixed.message_number) +
                                        " is not deleted and no record names it, but the later "
                                        "header at " +
                                        Num(later) +
                                        " of its number supersedes it (what a change cut short "
                                        "leaves; a pack drops it)");
                continue;
            }
            if (++n <= kMaxPerKind)
                FindAt(jhr_, at,
                       "the header of number " + Num(m.fixed.message_number) +
                           " is not deleted, but no index record names it (--repair indexes it)");
        }
        if (n > kMaxPerKind) Find(jhr_, Num(n - kMaxPerKind) + " more headers no record names");
        if (superseded > kMaxPerKind)
            r_->notes.push_back(jhr_ + ": " + Num(superseded - kMaxPerKind) +
                                " more superseded headers no record names");
    }

    const JamFiles& f_;
    std::string jhr_, jdx_, jlr_;
    Report* r_;
    std::map<uint32_t, JamMessage> walked_;
    std::set<uint32_t> named_;
    uint32_t live_ = 0;
};

// The check of loaded files, as they stand: what a change cut short left
// looks the same as what another program is in the middle of, or damage,
// and is reported as what it is.
Report CheckLoaded(const JamFiles& f, const std::string& name) {
    Report r;
    JamChecker(f, name, &r).Run();
    return r;
}

// A message of the new base: its number, its header as stored (fixed part
// and subfields) and its text.
struct Kept {
    uint32_t number = 0;
    uint32_t at = 0;
    JamMessage msg;
};

// The three files of a base holding `kept` (ascending numbers), numbered
// up to `end` (exclusive): base_msg_num the lowest live number, empty
// records between, every header byte for byte but text_offset, the base
// header's other fields and reserved bytes as stored, mod_counter raised.
std::string Build(const JamFiles& f, const std::vector<Kept>& kept, uint32_t end, Bytes* jhr,
                  Bytes* jdt, Bytes* jdx) {
    const uint32_t first = kept.empty() ? end : kept.front().number;
    JamBase base = BaseOf(f);
    base.signature = JAM_SIGNATURE;
    ++base.mod_counter;
    base.active_msgs = uint32_t(kept.size());
    base.base_msg_num = first;
    JamBaseBytes raw;
    JamBaseEncode(base, raw);
    jhr->assign(f.jhr.begin(), f.jhr.begin() + JAM_BASE_SIZE);
    std::copy(raw.begin(), raw.begin() + 24, jhr->begin());  // the fields; reserved as stored
    jdt->clear();
    jdx->assign(size_t(end - first) * JAM_INDEX_SIZE, 0xFF);
    for (const Kept& k : kept) {
        JamHeader fixed = k.msg.fixed;
        fixed.text_offset = uint32_t(jdt->size());
        jdt->insert(jdt->end(), f.jdt.begin() + k.msg.fixed.text_offset,
                    f.jdt.begin() + k.msg.fixed.text_offset + k.msg.fixed.text_len);
        const size_t at = jhr->size();
        jhr->insert(jhr->end(), f.jhr.begin() + k.at,
                    f.jhr.begin() + k.at + JAM_FIXED_SIZE + k.msg.fixed.subfield_len);
        JamHeaderEncode(fixed,
                        std::span<uint8_t, JAM_FIXED_SIZE>(jhr->data() + at, JAM_FIXED_SIZE));
        JamIndexEncode(
            JamIndex{ReceiverCrc(k.msg), uint32_t(at)},
            std::span<uint8_t, JAM_INDEX_SIZE>(
                jdx->data() + size_t(k.number - first) * JAM_INDEX_SIZE, JAM_INDEX_SIZE));
        if (jhr->size() > 0xFFFFFFFFu || jdt->size() > 0xFFFFFFFFu)
            return "the new base would not fit 4 GB";
    }
    return "";
}

// Holds the base's lock (byte 0 of the .jhr) while a tool rewrites it.
class JamLock {
  public:
    JamLock(Env* env, const std::string& name) {
        error_ = OpenForWritingElsewhere(env, name, {".jhr", ".jdt", ".jdx"});
        if (!error_.empty()) return;
        fd_ = OpenFile(env, (name + ".jhr").c_str(), O_RDWR);
        if (!fd_) {
            error_ = Why(name + ".jhr");
            return;
        }
        if (_LockBaseBytes(fd_, 0, 1, _JamLockWait()) != 0) {
            error_ = name +
                     ".jhr: locked by another program (a tosser, an editor or NALO itself at "
                     "work); run nalofix between their runs";
            fd_.close();
        }
    }
    ~JamLock() {
        if (fd_) _UnlockBaseBytes(fd_, 0, 1);
    }
    const std::string& error() const { return error_; }

  private:
    Fd fd_;
    std::string error_;
};

// Runs `job` on the base read under its lock, when no old files of an
// earlier run are left.
FixResult Rewrite(Env* env, const std::string& name,
                  const std::function<void(const JamFiles& raw, FixResult* res)>& job) {
    FixResult res;
    res.error = KeptOldFiles(env, name, {".jdx", ".jdt", ".jhr"});
    if (!res.error.empty()) return res;
    JamLock lock(env, name);
    res.error = lock.error();
    JamFiles raw;
    if (res.error.empty() && LoadJam(env, name, &raw, &res.error)) job(raw, &res);
    return res;
}

// The old files go, the header file's backup last: while it stands, it
// tells the next run how far a swap got.
void ReleaseJam(Env* env, const std::string& name) {
    for (const char* ext : kSwapped) {
        const std::string b = Backup(name + ext);
        if (Exists(env, b) && RemoveFile(env, b.c_str()) != 0) return;
    }
}

// Puts the live names back on the old files where a swap moved them.
std::vector<std::string> PutBack(Env* env, const std::string& name) {
    std::vector<std::string> notes;
    for (const char* ext : kSwapped) {
        const std::string live = name + ext, backup = Backup(live);
        if (!Exists(env, backup) || (Exists(env, live) && Inode(env, live) == Inode(env, backup)))
            continue;
        if (RenameFile(env, backup.c_str(), live.c_str()) != 0) {
            notes.push_back(Why("cannot put back " + live + " from " + backup));
            return notes;
        }
        notes.push_back(live + ": put back from " + backup +
                        " (an earlier repair or pack was cut short)");
    }
    return notes;
}

std::string InstallJam(Env* env, const std::string& name, const NewFiles& files) {
    std::vector<BesideFile> made;
    if (std::string why = WriteNewFiles(env, name, files, &made); !why.empty()) return why;
    auto undo = [&](const std::string& why) {
        (void)PutBack(env, name);
        for (const char* ext : kSwapped) RemoveFile(env, Backup(name + ext).c_str());
        DropNewFiles(env, &made);
        return why;
    };
    for (const char* ext : kSwapped)
        if (LinkFile(env, name + ext, Backup(name + ext)) != 0)
            return undo(Why("cannot keep the old " + name + ext + " as " + Backup(name + ext)));
    const std::string jhr = name + ".jhr";
    if (RemoveFile(env, jhr.c_str()) != 0) return undo(Why("cannot take the name " + jhr));
    for (size_t k = 0; k < files.size(); ++k) {
        const std::string live = name + files[k].first;
        if (RenameFile(env, made[k].path.c_str(), live.c_str()) != 0)
            return undo(Why("cannot give the new file the name " + live));
    }
    return "";
}

void FinishJam(Env* env, const std::string& name, const Bytes& jhr, const Bytes& jdt,
               const Bytes& jdx, FixResult* res) {
    res->error = InstallJam(env, name, {{".jdx", &jdx}, {".jdt", &jdt}, {".jhr", &jhr}});
    if (!res->error.empty()) return;
    res->bytes_after = jhr.size() + jdt.size() + jdx.size();
    Report after = CheckJam(env, name);
    if (after.ExitCode() != 0) {
        res->error = "the new base does not pass the check (" +
                     (after.unreadable.empty() ? after.findings.front() : after.unreadable) +
                     "); the old files are kept as " + Backup(name + ".jhr") + ", " +
                     Backup(name + ".jdt") + " and " + Backup(name + ".jdx");
        return;
    }
    ReleaseJam(env, name);
    res->done = true;
}

}  // namespace

Report CheckJam(Env* env, const std::string& name) {
    Report r;
    JamFiles raw;
    if (!LoadJam(env, name, &raw, &r.unreadable)) return r;
    r = CheckLoaded(raw, name);
    for (const char* ext : kSwapped)
        if (Exists(env, Backup(name + ext)))
            r.notes.push_back(Backup(name + ext) + ": an old file an earlier repair or pack kept");
    return r;
}

namespace {

void Pack(Env* env, const std::string& name, const JamFiles& raw, FixResult& res) {
    const JamFiles& f = raw;
    Report r = CheckLoaded(raw, name);
    if (!r.findings.empty()) {
        res.error = "the base is damaged (" + r.findings.front() + "); run nalofix --repair first";
        return;
    }
    const JamBase base = BaseOf(f);
    const std::vector<JamIndex> recs = RecordsOf(f);
    std::vector<Kept> kept;
    for (size_t k = 0; k < recs.size(); ++k) {
        if (!recs[k].live()) continue;
        Kept m{base.base_msg_num + uint32_t(k), recs[k].header_offset, {}};
        (void)HeaderFault(f, m.at, &m.msg);  // sound: the check read it
        // Killed by the header's bit alone: no reader takes it for a message.
        if (m.msg.fixed.deleted()) continue;
        kept.push_back(std::move(m));
    }
    Bytes jhr, jdt, jdx;
    res.error = Build(f, kept, base.base_msg_num + uint32_t(recs.size()), &jhr, &jdt, &jdx);
    if (!res.error.empty()) return;
    res.bytes_before = raw.jhr.size() + raw.jdt.size() + raw.jdx.size();
    res.kept = uint32_t(kept.size());
    FinishJam(env, name, jhr, jdt, jdx, &res);
    return;
}

void Repair(Env* env, const std::string& name, const JamFiles& raw, FixResult& res) {
    const JamFiles& f = raw;
    Report r = CheckLoaded(raw, name);
    res.bytes_before = res.bytes_after = raw.jhr.size() + raw.jdt.size() + raw.jdx.size();
    if (r.findings.empty()) {
        res.done = true;
        res.kept = r.messages;
        return;
    }
    if (f.jhr.size() < JAM_BASE_SIZE) {
        res.error = name +
                    ".jhr: the base header is cut short; nalofix cannot tell the numbers "
                    "of the messages without it";
        return;
    }
    const JamBase base = BaseOf(f);
    const uint64_t old_end = uint64_t(base.base_msg_num) + f.jdx.size() / JAM_INDEX_SIZE;
    // Every header that reads whole, found back to back and, past a damaged
    // spot, by its signature. A number held twice goes to the later header,
    // deleted or not: a header that grew or was replaced is appended anew,
    // and the kill of the new one kills the number.
    std::map<uint32_t, Kept> by_number;
    std::vector<Kept> found;
    for (uint64_t at = JAM_BASE_SIZE; at + JAM_FIXED_SIZE <= f.jhr.size();) {
        Kept k;
        if (HeaderFault(f, at, &k.msg).empty()) {
            k.at = uint32_t(at);
            k.number = k.msg.fixed.message_number;
            at += JAM_FIXED_SIZE + k.msg.fixed.subfield_len;
            found.push_back(std::move(k));
            continue;
        }
        if (std::memcmp(f.jhr.data() + at, JAM_SIGNATURE.data(), 4) == 0) ++res.unreadable;
        for (++at; at + JAM_FIXED_SIZE <= f.jhr.size(); ++at) {
            JamMessage m;
            if (std::memcmp(f.jhr.data() + at, JAM_SIGNATURE.data(), 4) == 0 &&
                HeaderFault(f, at, &m).empty())
                break;
        }
    }
    for (Kept& k : found) {
        // A number no index could have held, or a text the .jdt lacks.
        if (!k.msg.fixed.deleted() && (k.number == 0 || k.number > old_end + found.size() ||
                                       !TextFault(f, k.msg.fixed).empty())) {
            ++res.unreadable;
            continue;
        }
        by_number[k.number] = std::move(k);
    }
    std::vector<Kept> kept;
    for (auto& [n, k] : by_number)
        if (!k.msg.fixed.deleted()) kept.push_back(std::move(k));
    const uint32_t end =
        uint32_t(std::max<uint64_t>(kept.empty() ? 0 : kept.back().number + 1ull, old_end));
    Bytes jhr, jdt, jdx;
    res.error = Build(f, kept, std::max<uint32_t>(end, 1), &jhr, &jdt, &jdx);
    if (!res.error.empty()) return;
    res.kept = uint32_t(kept.size());
    FinishJam(env, name, jhr, jdt, jdx, &res);
    return;
}

}  // namespace

FixResult PackJam(Env* env, const std::string& name) {
    return Rewrite(env, name,
                   [&](const JamFiles& raw, FixResult* res) { Pack(env, name, raw, *res); });
}

FixResult RepairJam(Env* env, const std::string& name) {
    return Rewrite(env, name,
                   [&](const JamFiles& raw, FixResult* res) { Repair(env, name, raw, *res); });
}

std::vector<std::string> RecoverJamSwap(Env* env, const std::string& name) {
    std::vector<std::string> notes;
    bool any = false;
    for (const char* ext : kSwapped) any = any || Exists(env, Backup(name + ext));
    if (!any) return notes;
    const std::string jhr = name + ".jhr";
    if (Exists(env, jhr) && Exists(env, Backup(jhr)) &&
        Inode(env, jhr) != Inode(env, Backup(jhr))) {
        // The new base stands; the old files go once it passes the check.
        if (CheckJam(env, name).ExitCode() == 0)
            ReleaseJam(env, name);
        else
            notes.push_back(
                "the base an earlier repair or pack left does not pass the check; "
                "its old files are kept as " +
                Backup(jhr) + ", " + Backup(name + ".jdt") + " and " + Backup(name + ".jdx"));
        return notes;
    }
    // The header file is the old one or has no name: the old base returns.
    notes = PutBack(env, name);
    if (notes.empty() || notes.back().find("cannot") == std::string::npos) ReleaseJam(env, name);
    return notes;
}

}  // namespace doctor
