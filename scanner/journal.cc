// The journal of the message in hand and the pending report text.
#include "scanner/journal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "scanner/report.h"
#include "scanner/run.h"
#include "scanner/scan.h"
#include "text/error.h"
#include "util/fd.h"

namespace {

constexpr char MAGIC[] = "NALO journal 1";
constexpr char JOURNAL_BESIDE[] = "nalo.jnl.new";

// Ends the run because one of our state files could not be written. The
// journal keeps positions as the lastread files do, and fails the same way.
[[noreturn]] void state_failed(const std::string& name, int err, int level) {
    Error(0, 0, {"Cannot write `", name, "': ", std::strerror(err)});
    if (level == 205) Error(205, 0, {"Cannot create report message"});
    Error(204, 0, {"Cannot open/create lastread-file `", name, "'!"});
    throw NaloExit{level};  // not reached: Error ends the run
}

void put_write(std::ostringstream& out, char tag, const JournalWrite& w) {
    char line[64];
    std::snprintf(line, sizeof line, "%c %" PRIu32 " %016" PRIx64 "\n", tag, w.above, w.hash);
    out << line << w.dest << '\n';
}

bool get_write(std::istringstream& in, const std::string& line, JournalWrite& w) {
    unsigned long above = 0;
    unsigned long long hash = 0;
    if (std::sscanf(line.c_str() + 1, " %lu %llx", &above, &hash) != 2) return false;
    w.above = static_cast<uint32_t>(above);
    w.hash = hash;
    return static_cast<bool>(std::getline(in, w.dest));
}

// The whole of a small file of ours; nothing when it does not exist.
std::optional<std::string> read_whole(Env* env, const char* name) {
    Fd fd = OpenForReading(env, name);
    if (!fd) return std::nullopt;
    std::string bytes;
    char buf[4096];
    for (off_t at = 0;;) {
        ssize_t n = ReadAt(fd, buf, sizeof buf, at);
        if (n <= 0) break;
        bytes.append(buf, static_cast<size_t>(n));
        at += n;
    }
    return bytes;
}

}  // namespace

std::string encode_journal(const Journal& j) {
    std::ostringstream out;
    out << MAGIC << '\n';
    if (j.message) {
        const JournalMessage& m = *j.message;
        char line[64];
        std::snprintf(line, sizeof line, "M %" PRIu32 " %" PRIu64 "\n", m.uid, m.report_size);
        out << line << m.area << '\n';
        if (m.generated) put_write(out, 'G', *m.generated);
    }
    if (j.report) put_write(out, 'R', *j.report);
    out << "end\n";
    return out.str();
}

std::optional<Journal> decode_journal(const std::string& text) {
    std::istringstream in(text);
    std::string line;
    if (!std::getline(in, line) || line != MAGIC) return std::nullopt;
    Journal j;
    while (std::getline(in, line)) {
        if (line == "end") return j;
        if (line.empty()) return std::nullopt;
        if (line[0] == 'M' && !j.message) {
            JournalMessage m;
            unsigned long uid = 0;
            unsigned long long size = 0;
            if (std::sscanf(line.c_str() + 1, " %lu %llu", &uid, &size) != 2 ||
                !std::getline(in, m.area))
                return std::nullopt;
            m.uid = static_cast<uint32_t>(uid);
            m.report_size = size;
            j.message = m;
        } else if (line[0] == 'G' && j.message && !j.message->generated) {
            JournalWrite w;
            if (!get_write(in, line, w)) return std::nullopt;
            j.message->generated = w;
        } else if (line[0] == 'R' && !j.report) {
            JournalWrite w;
            if (!get_write(in, line, w)) return std::nullopt;
            j.report = w;
        } else {
            return std::nullopt;
        }
    }
    return std::nullopt;  // no end line: cut short
}

uint64_t header_hash(const Xmsg& h) {
    // FNV-1a over the fields as stored.
    uint64_t hash = 0xcbf29ce484222325ull;
    auto mix = [&hash](const void* p, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            hash ^= static_cast<const unsigned char*>(p)[i];
            hash *= 0x100000001b3ull;
        }
    };
    mix(h.from_name, sizeof h.from_name);
    mix(h.to_name, sizeof h.to_name);
    mix(h.subject, sizeof h.subject);
    return hash;
}

uint32_t highest_uid(MsgArea* area) {
    const uint32_t high = area->highest_message;
    return high ? area->operations->MsgnToUid(area, high) : 0;
}

bool write_landed(MsgArea* area, const JournalWrite& w) {
    MsgOps* ops = area->operations;
    for (uint32_t n = area->highest_message; n >= 1; --n) {
        const uint32_t uid = ops->MsgnToUid(area, n);
        if (uid <= w.above) break;
        MsgPtr msg(ops->OpenMsg(area, OpenRead, static_cast<int32_t>(n)));
        Xmsg h;
        if (msg && ops->ReadMsg(msg.get(), &h, 0, 0, nullptr, 0, nullptr) >= 0 &&
            header_hash(h) == w.hash)
            return true;
    }
    return false;
}

void store_journal(Run& run) {
    Env* env = run.env;
    if (!run.journal.message && !run.journal.report) {
        if (run.journal_on_disk && RemoveFile(env, JOURNAL_FILE) != 0 && errno != ENOENT)
            state_failed(JOURNAL_FILE, errno, 204);
        run.journal_on_disk = false;
        return;
    }
    const std::string text = encode_journal(run.journal);
    Fd fd = OpenFd(env, JOURNAL_BESIDE, O_WRONLY | O_CREAT | O_TRUNC);
    errno = EIO;
    bool written = fd && WriteAt(fd, text.data(), text.size(), 0) == ssize_t(text.size());
    if (fd.close() != 0) written = false;
    if (!written || RenameFile(env, JOURNAL_BESIDE, JOURNAL_FILE) != 0) {
        const int err = errno;
        RemoveFile(env, JOURNAL_BESIDE);
        state_failed(JOURNAL_FILE, err, 204);
    }
    run.journal_on_disk = true;
}

void resume_journal(Run& run, MsgArea* netmail) {
    Env* env = run.env;
    std::optional<Journal> left;
    if (std::optional<std::string> text = read_whole(env, JOURNAL_FILE)) {
        run.journal_on_disk = true;
        left = decode_journal(*text);
    }
    if (left && left->report && netmail && write_landed(netmail, *left->report)) {
        // The report message went out; only the removal of its text did not.
        if (RemoveFile(env, REPORT_FILE) != 0 && errno != ENOENT)
            state_failed(REPORT_FILE, errno, 205);
        if (left->message) left->message->report_size = REPORT_LINE_WRITTEN;
    }
    if (std::optional<std::string> text = read_whole(env, REPORT_FILE)) {
        run.report_file_size = text->size();
        if (!text->empty()) add_report(run.report_buffer, *text);
    }
    if (left && left->message) {
        run.resume = left->message;
        run.resume_report_line = left->message->report_size == REPORT_LINE_WRITTEN ||
                                 run.report_file_size > left->message->report_size;
    }
}

Resumed resumed_work(Run& run, const ScannedMessage& m, MsgArea* target) {
    Resumed r;
    if (!run.resume || run.resume->area != m.area.path || run.resume->uid != m.uid) return r;
    r.report_line = run.resume_report_line;
    const std::optional<JournalWrite>& g = run.resume->generated;
    r.generated = g && target && write_landed(target, *g);
    run.resume.reset();
    return r;
}

void append_report_file(Run& run, const std::string& text) {
    if (!run.report_file) {
        run.report_file = OpenFd(run.env, REPORT_FILE, O_WRONLY | O_CREAT);
        if (!run.report_file) state_failed(REPORT_FILE, errno, 205);
    }
    errno = EIO;
    if (WriteAt(run.report_file, text.data(), text.size(),
                static_cast<off_t>(run.report_file_size)) != ssize_t(text.size()))
        state_failed(REPORT_FILE, errno, 205);
    run.report_file_size += text.size();
}

void report_file_written(Run& run) {
    run.report_file.close();
    if (RemoveFile(run.env, REPORT_FILE) != 0 && errno != ENOENT)
        state_failed(REPORT_FILE, errno, 205);
    run.report_file_size = 0;
}
