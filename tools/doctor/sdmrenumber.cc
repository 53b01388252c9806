// Renumbering a *.MSG area: its messages take the numbers from 2 upwards in
// their order, 1 staying the high-water-mark message's.
//
// Each message is written whole beside, takes its new name with a rename
// that never replaces a file, and only then loses its old name; so a stop
// leaves every message under its old name, its new one, or both. The plan
// (every message's old and new number and its new reply links, the new
// high-water mark) is written first to a journal file in the area, whole
// before it gets its name, so that the next run completes a renumbering a
// stop cut short, and the files a scan handled stay handled: a rename
// changes a file's change time, so the stamp file lists their new numbers
// with their new change times.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>

#include "api_sdm.h"
#include "beside.h"
#include "doctor/doctor.h"
#include "scanner/lastread.h"
#include "util/env.h"
#include "util/fd.h"
#include "util/le.h"

namespace doctor {

namespace {

using Bytes = std::vector<uint8_t>;

constexpr char kJournal[] = "nalofix.ren";
constexpr uint8_t kMagic[8] = {'N', 'A', 'L', 'O', 'R', 'E', 'N', '1'};
constexpr uint32_t kNoMark = 0xFFFFFFFF;

// One message of the plan.
struct Move {
    uint32_t from = 0, to = 0;
    uint16_t reply_to = 0, next_reply = 0;  // the links it gets
    bool handled = false;                   // a scan has handled it
};

struct Plan {
    uint32_t done = 0;        // moves carried out completely
    uint32_t mark = kNoMark;  // the new high-water mark, kNoMark: 1.msg stays
    bool mark_handled = false;
    std::vector<Move> moves;  // in the order they are carried out
};

// The journal: the magic, the mark, its flag, the count, the moves done,
// then per message from, to, reply_to, next_reply and its flag, 4 bytes
// each, little-endian. The moves done are rewritten after each move: a
// number a move freed may be taken by a later one, so only the count tells
// which moves are behind.
constexpr size_t kMoveSize = 20, kHeadSize = 24, kDoneAt = 20;

Bytes EncodePlan(const Plan& p) {
    Bytes b(kHeadSize + kMoveSize * p.moves.size());
    std::memcpy(b.data(), kMagic, sizeof kMagic);
    PutLe32(b.data() + 8, p.mark);
    PutLe32(b.data() + 12, p.mark_handled ? 1 : 0);
    PutLe32(b.data() + 16, uint32_t(p.moves.size()));
    PutLe32(b.data() + kDoneAt, p.done);
    for (size_t k = 0; k < p.moves.size(); ++k) {
        uint8_t* q = b.data() + kHeadSize + k * kMoveSize;
        const Move& m = p.moves[k];
        PutLe32(q, m.from);
        PutLe32(q + 4, m.to);
        PutLe32(q + 8, m.reply_to);
        PutLe32(q + 12, m.next_reply);
        PutLe32(q + 16, m.handled ? 1 : 0);
    }
    return b;
}

std::optional<Plan> DecodePlan(std::span<const uint8_t> b) {
    if (b.size() < kHeadSize || std::memcmp(b.data(), kMagic, sizeof kMagic) != 0)
        return std::nullopt;
    Plan p;
    p.mark = GetLe32(b.data() + 8);
    p.mark_handled = GetLe32(b.data() + 12) != 0;
    uint32_t n = GetLe32(b.data() + 16);
    p.done = GetLe32(b.data() + kDoneAt);
    if (b.size() != kHeadSize + uint64_t(n) * kMoveSize || p.done > n) return std::nullopt;
    for (uint32_t k = 0; k < n; ++k) {
        const uint8_t* q = b.data() + kHeadSize + size_t(k) * kMoveSize;
        Move m;
        m.from = GetLe32(q);
        m.to = GetLe32(q + 4);
        m.reply_to = uint16_t(GetLe32(q + 8));
        m.next_reply = uint16_t(GetLe32(q + 12));
        m.handled = GetLe32(q + 16) != 0;
        if (m.from == 0 || m.from > 65535 || m.to == 0 || m.to > 65535) return std::nullopt;
        p.moves.push_back(m);
    }
    return p;
}

std::string Why(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

std::string MsgName(const std::string& dir, uint32_t n) {
    return dir + std::to_string(n) + ".msg";
}

bool Exists(Env* env, const std::string& path, struct stat* st = nullptr) {
    struct stat s;
    if (env->Stat(path.c_str(), &s) != 0) return false;
    if (st) *st = s;
    return true;
}

int Load(Env* env, const std::string& path, Bytes* out) {
    out->clear();
    Fd fd = OpenForReading(env, path.c_str());
    if (!fd) return -1;
    off_t size = FileSize(fd);
    if (size < 0) return -1;
    out->resize(size_t(size));
    if (size > 0 && ReadAt(fd, out->data(), out->size(), 0) != ssize_t(size)) {
        if (errno == 0) errno = EIO;
        return -1;
    }
    return 0;
}

// Writes `bytes` beside in `dir` and gives the file the name `to`: a
// rename that never replaces a file, unless `replace` (the same message
// rewritten). 0, or the reason it failed (the name then stands as before).
std::string WriteNamed(Env* env, const std::string& dir, const std::string& to, const Bytes& bytes,
                       bool replace) {
    BesideFile f = CreateBeside(env, dir);
    if (!f.fd) return Why("cannot create a new file in `" + dir + "'");
    bool ok =
        bytes.empty() || WriteAt(f.fd, bytes.data(), bytes.size(), 0) == ssize_t(bytes.size());
    if (ok) ok = f.fd.close() == 0;
    if (!ok) {
        if (errno == 0) errno = ENOSPC;
        std::string why = Why("cannot write the new " + to);
        RemoveFile(env, f.path.c_str());
        return why;
    }
    int rc = replace ? RenameFile(env, f.path.c_str(), to.c_str())
                     : RenameNoReplace(env, f.path.c_str(), to.c_str());
    if (rc != 0) {
        std::string why = Why("cannot give the new file the name " + to);
        RemoveFile(env, f.path.c_str());
        return why;
    }
    return "";
}

// The message file with its header's reply links (and, for the high-water-
// mark message, its mark in reply_to) set.
bool SetLinks(Bytes& bytes, uint16_t reply_to, uint16_t next_reply) {
    if (bytes.size() < FMSG_SIZE) return false;
    Fmsg h = FmsgDecode(std::span<const uint8_t, FMSG_SIZE>(bytes.data(), FMSG_SIZE));
    if (h.reply_to == reply_to && h.next_reply == next_reply) return false;
    h.reply_to = reply_to;
    h.next_reply = next_reply;
    FmsgBytes out = FmsgEncode(h);
    std::copy(out.begin(), out.end(), bytes.begin());
    return true;
}

// The messages of the area by number, their headers and change times, as
// the check has found them sound.
struct Message {
    Fmsg header;
    struct stat st;
};

std::string ListArea(Env* env, const std::string& dir, std::map<uint32_t, Message>* out) {
    std::unique_ptr<DirReader> reader = env->OpenDir(dir.c_str());
    if (!reader) return Why(dir);
    DirEntry e;
    int rc;
    std::vector<std::string> names;
    while ((rc = reader->Next(&e)) > 0) names.push_back(e.name);
    if (rc < 0) return Why(dir);
    for (const std::string& name : names) {
        if (name.size() < 5 || name.compare(name.size() - 4, 4, ".msg") != 0) continue;
        uint32_t n = uint32_t(std::strtoul(name.c_str(), nullptr, 10));
        Bytes bytes;
        Message m;
        if (Load(env, dir + name, &bytes) != 0 || !Exists(env, dir + name, &m.st))
            return Why(dir + name);
        m.header = FmsgDecode(std::span<const uint8_t, FMSG_SIZE>(bytes.data(), FMSG_SIZE));
        (*out)[n] = m;
    }
    return "";
}

SeenFile SeenAs(uint32_t n, const struct stat& st) {
    return {n, uint32_t(st.st_ctim.tv_sec), uint32_t(st.st_ctim.tv_nsec)};
}

HandledFile HandledAs(uint32_t n, const struct stat& st) {
    return {n, uint32_t(st.st_mtim.tv_sec), uint32_t(st.st_mtim.tv_nsec), uint32_t(st.st_size)};
}

// Whether the scan has handled the file: changed before the stamp, or
// listed with the change time it has or with its contents (as the scanner
// decides).
bool Handled(const StampFile& sf, bool has_stamp, uint32_t n, const struct stat& st) {
    if (!has_stamp || (sf.stamp == 0 && sf.seen.empty() && sf.handled.empty())) return false;
    if (st.st_ctime < time_t(sf.stamp)) return true;
    return std::find(sf.seen.begin(), sf.seen.end(), SeenAs(n, st)) != sf.seen.end() ||
           std::find(sf.handled.begin(), sf.handled.end(), HandledAs(n, st)) != sf.handled.end();
}

std::string MakePlan(Env* env, const std::string& dir, Plan* plan, bool* damaged) {
    Report r = CheckSdm(env, dir);
    if (!r.unreadable.empty()) return r.unreadable;
    if (!r.findings.empty()) {
        *damaged = true;
        return "the area is damaged (" + r.findings.front() + "); mend it first";
    }
    std::map<uint32_t, Message> msgs;
    std::string err = ListArea(env, dir, &msgs);
    if (!err.empty()) return err;
    // A message another program is still writing is not ours to move.
    for (const auto& [n, m] : msgs) {
        Fd probe = OpenFd(env, MsgName(dir, n).c_str(), O_RDONLY);
        if (!probe) continue;
        if (env->SetLease(probe.get(), F_RDLCK) == 0) {
            (void)env->SetLease(probe.get(), F_UNLCK);
        } else if (errno == EAGAIN) {
            return MsgName(dir, n) +
                   ": open for writing in another program (a tosser, an editor "
                   "or NALO itself at work); run nalofix between their runs";
        }
    }
    Bytes stamp_bytes;
    bool has_stamp = Load(env, dir + "nalo.tim", &stamp_bytes) == 0;
    StampFile sf = decode_stamp_file(stamp_bytes);

    bool hwm = msgs.count(1) && std::strcmp(msgs[1].header.from_name, hwm_from) == 0;
    std::map<uint32_t, uint32_t> to;  // old number -> new
    uint32_t next = 2;
    for (const auto& [n, m] : msgs)
        if (!(hwm && n == 1)) to[n] = next++;
    auto map = [&](uint16_t x) -> uint16_t {
        auto it = to.find(x);
        return it == to.end() ? 0 : uint16_t(it->second);
    };
    std::vector<Move> up, down, stay;
    for (const auto& [n, t] : to) {
        const Message& m = msgs[n];
        Move mv{n, t, map(m.header.reply_to), map(m.header.next_reply),
                Handled(sf, has_stamp, n, m.st)};
        if (t == n && mv.reply_to == m.header.reply_to && mv.next_reply == m.header.next_reply)
            continue;  // stays as it is
        (t > n ? up : t < n ? down : stay).push_back(mv);
    }
    // A message moving up waits for the one above it to move on; one moving
    // down follows the one below it.
    std::reverse(up.begin(), up.end());
    plan->moves = up;
    plan->moves.insert(plan->moves.end(), down.begin(), down.end());
    plan->moves.insert(plan->moves.end(), stay.begin(), stay.end());
    if (hwm) {
        // The mark names the last message seen: its new number.
        uint32_t mark = 0;
        for (const auto& [n, t] : to)
            if (n <= msgs[1].header.reply_to) mark = t;
        if (mark != msgs[1].header.reply_to) {
            plan->mark = mark;
            plan->mark_handled = Handled(sf, has_stamp, 1, msgs[1].st);
        }
    }
    return "";
}

std::string Carry(Env* env, const std::string& dir, const Plan& plan, const std::string& journal) {
    std::set<uint32_t> touched;  // numbers whose files are new
    for (const Move& m : plan.moves) {
        touched.insert(m.from);
        touched.insert(m.to);
    }
    Fd progress = OpenFile(env, journal.c_str(), O_WRONLY);
    if (!progress) return Why(journal);
    for (uint32_t k = plan.done; k < plan.moves.size(); ++k) {
        const Move& m = plan.moves[k];
        const std::string from = MsgName(dir, m.from), to = MsgName(dir, m.to);
        if (m.from == m.to) {
            Bytes bytes;
            if (Load(env, from, &bytes) != 0) return Why(from);
            if (SetLinks(bytes, m.reply_to, m.next_reply)) {
                std::string err = WriteNamed(env, dir, to, bytes, true);
                if (!err.empty()) return err;
            }
        } else {
            // Only the first move not counted as done may have got anywhere.
            bool have_from = Exists(env, from), have_to = Exists(env, to);
            if (!have_from && !have_to) return to + ": missing; the renumbering cannot go on";
            if (have_from && !have_to) {
                Bytes bytes;
                if (Load(env, from, &bytes) != 0) return Why(from);
                SetLinks(bytes, m.reply_to, m.next_reply);
                std::string err = WriteNamed(env, dir, to, bytes, false);
                if (!err.empty()) return err;
            }
            // The message stands whole under its new number: the old one goes.
            if (have_from && RemoveFile(env, from.c_str()) != 0)
                return Why("cannot remove " + from);
        }
        uint8_t done[4];
        PutLe32(done, k + 1);
        if (WriteAt(progress, done, sizeof done, kDoneAt) != ssize_t(sizeof done))
            return Why("cannot write " + journal);
    }
    if (plan.mark != kNoMark) {
        const std::string one = MsgName(dir, 1);
        Bytes bytes;
        if (Load(env, one, &bytes) != 0) return Why(one);
        Fmsg h = FmsgDecode(std::span<const uint8_t, FMSG_SIZE>(bytes.data(), FMSG_SIZE));
        if (SetLinks(bytes, uint16_t(plan.mark), h.next_reply)) {
            std::string err = WriteNamed(env, dir, one, bytes, true);
            if (!err.empty()) return err;
        }
        touched.insert(1);
    }
    // The stamp file: the files handled before keep being handled under
    // their new numbers, change times and modification times; entries of
    // the old numbers go.
    Bytes stamp_bytes;
    if (Load(env, dir + "nalo.tim", &stamp_bytes) == 0) {
        StampFile sf = decode_stamp_file(stamp_bytes);
        StampFile out{sf.stamp, {}, {}};
        for (const SeenFile& s : sf.seen)
            if (!touched.count(s.number)) out.seen.push_back(s);
        for (const HandledFile& h : sf.handled)
            if (!touched.count(h.number)) out.handled.push_back(h);
        auto list = [&](uint32_t n) -> std::string {
            struct stat st;
            if (!Exists(env, MsgName(dir, n), &st)) return Why(MsgName(dir, n));
            out.seen.push_back(SeenAs(n, st));
            out.handled.push_back(HandledAs(n, st));
            return "";
        };
        for (const Move& m : plan.moves) {
            if (!m.handled) continue;
            std::string err = list(m.to);
            if (!err.empty()) return err;
        }
        if (plan.mark != kNoMark && plan.mark_handled) {
            std::string err = list(1);
            if (!err.empty()) return err;
        }
        std::sort(out.seen.begin(), out.seen.end());
        std::sort(out.handled.begin(), out.handled.end());
        Bytes enc = encode_stamp_file(out);
        std::string err = WriteNamed(env, dir, dir + "nalo.tim", enc, true);
        if (!err.empty()) return err;
    }
    return "";
}

}  // namespace

bool SdmRenumberPending(Env* env, const std::string& dir_in) {
    std::string dir = dir_in.empty() || dir_in.back() == '/' ? dir_in : dir_in + "/";
    return Exists(env, dir + kJournal);
}

FixResult RenumberSdm(Env* env, const std::string& dir_in, bool* damaged) {
    FixResult res;
    *damaged = false;
    const std::string dir = dir_in.empty() || dir_in.back() == '/' ? dir_in : dir_in + "/";
    const std::string journal = dir + kJournal;
    Plan plan;
    if (Exists(env, journal)) {
        // A renumbering a stop cut short: complete it as planned.
        Bytes b;
        if (Load(env, journal, &b) != 0) {
            res.error = Why(journal);
            return res;
        }
        std::optional<Plan> p = DecodePlan(b);
        if (!p) {
            res.error = journal + ": not a renumbering plan of nalofix; remove it by hand";
            return res;
        }
        plan = *p;
    } else {
        res.error = MakePlan(env, dir, &plan, damaged);
        if (!res.error.empty()) return res;
        if (plan.moves.empty() && plan.mark == kNoMark) {
            res.done = true;
            return res;
        }
        res.error = WriteNamed(env, dir, journal, EncodePlan(plan), false);
        if (!res.error.empty()) return res;
    }
    res.error = Carry(env, dir, plan, journal);
    if (!res.error.empty()) return res;
    if (RemoveFile(env, journal.c_str()) != 0) {
        res.error = Why("cannot remove " + journal);
        return res;
    }
    for (const Move& m : plan.moves) res.kept += m.from != m.to ? 1 : 0;
    res.done = true;
    return res;
}

}  // namespace doctor
