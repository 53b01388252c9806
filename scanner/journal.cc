// The journal of the message in hand and the pending report text.
#include "scanner/journal.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "scanner/report.h"
#include "scanner/run.h"
#include "scanner/runlock.h"
#include "scanner/scan.h"
#include "text/error.h"
#include "util/fd.h"

namespace {

// FNV-1a, 64 bits.
struct Fnv {
    uint64_t value = 0xcbf29ce484222325ull;
    void mix(const void* p, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            value ^= static_cast<const unsigned char*>(p)[i];
            value *= 0x100000001b3ull;
        }
    }
};

uint64_t text_hash(std::string_view text) {
    Fnv hash;
    hash.mix(text.data(), text.size());
    return hash.value;
}

constexpr char MAGIC[] = "NALO journal 1";

// Ends the run because one of our state files could not be written. The
// journal keeps positions as the lastread files do, and fails the same way.
[[noreturn]] void state_failed(const std::string& name, int err, int level) {
    Error(0, 0, {"Cannot write `", name, "': ", OpenErrorText(err)});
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

// Neither file of ours grows past a few kilobytes (the report is written
// out at REPORT_FLUSH characters); a larger one is not ours to read whole.
constexpr off_t MAX_STATE_FILE = 1 << 20;

// A small file of ours, at most MAX_STATE_FILE bytes of it (a journal cut
// there fails its check sum); nothing when it does not exist.
std::optional<std::string> read_whole(Env* env, const char* name) {
    return ReadSmallFile(env, name, MAX_STATE_FILE);
}

}  // namespace

std::string shared_serial_name(const std::string& netmail_path, bool msg_area) {
    return msg_area ? netmail_path + "/" + SERIAL_FILE : netmail_path + ".ser";
}

uint32_t next_msgid_serial(Run& run) {
    if (!run.last_serial) {
        unsigned long stored = 0;
        if (std::optional<std::string> text = read_whole(run.env, SERIAL_FILE))
            if (std::sscanf(text->c_str(), "%8lx", &stored) != 1) stored = 0;
        run.last_serial = static_cast<uint32_t>(stored);
    }
    const auto start = static_cast<uint32_t>(run.start_time);
    uint32_t serial = std::max(*run.last_serial + 1, start);
    // What runs from other directories gave out. The lock is held from the
    // read to the write, so that two of them never take the same number;
    // the descriptor goes at the end of this call, and the lock with it.
    Fd shared;
    if (!run.shared_serial.empty()) {
        const char* name = run.shared_serial.c_str();
        shared = OpenFile(run.env, name, O_RDWR | O_CREAT);
        if (!shared) state_failed(name, errno, 204);
        if (lock_position_file(shared, std::chrono::seconds(10), nullptr) == LockTaken::Busy)
            state_failed(name, EAGAIN, 204);
        char text[9] = {};
        unsigned long stored = 0;
        if (ReadAt(shared, text, 8, 0) == 8 && std::sscanf(text, "%8lx", &stored) == 1)
            serial = std::max(serial, static_cast<uint32_t>(stored) + 1);
    }
    char line[16];
    std::snprintf(line, sizeof line, "%08" PRIx32 "\n", serial);
    // One write of nine bytes over the old ones: a stop leaves either.
    if (shared && WriteAt(shared, line, 9, 0) != 9) state_failed(run.shared_serial, errno, 204);
    Fd fd = OpenFile(run.env, SERIAL_FILE, O_WRONLY | O_CREAT);
    if (!fd || WriteAt(fd, line, 9, 0) != 9) state_failed(SERIAL_FILE, errno, 204);
    if (fd.close() != 0) state_failed(SERIAL_FILE, errno, 204);
    run.last_serial = serial;
    return serial;
}

std::string encode_journal(const Journal& j) {
    std::ostringstream out;
    out << MAGIC << '\n';
    if (j.message) {
        const JournalMessage& m = *j.message;
        char line[112];
        int n = std::snprintf(line, sizeof line, "M %" PRIu32 " %016" PRIx64 " %" PRIu64, m.uid,
                              m.source_hash, m.report_size);
        if (m.twit_size)
            std::snprintf(line + n, sizeof line - static_cast<size_t>(n), " %" PRIu64,
                          *m.twit_size);
        out << line << '\n' << m.area << '\n';
        if (m.generated) put_write(out, 'G', *m.generated);
    }
    if (j.report) put_write(out, 'R', *j.report);
    // The journal is rewritten in place: the check sum tells a record that a
    // stop cut short, or left mixed with the one before, from a whole one.
    std::string text = out.str();
    char end[32];
    std::snprintf(end, sizeof end, "end %016" PRIx64 "\n", text_hash(text));
    return text + end;
}

std::optional<Journal> decode_journal(const std::string& text) {
    std::istringstream in(text);
    std::string line;
    if (!std::getline(in, line) || line != MAGIC) return std::nullopt;
    Journal j;
    for (std::streamoff at = in.tellg(); std::getline(in, line); at = in.tellg()) {
        if (line.rfind("end ", 0) == 0) {
            char sum[32];
            std::snprintf(sum, sizeof sum, "%016" PRIx64,
                          text_hash(std::string_view(text).substr(0, static_cast<size_t>(at))));
            return line.substr(4) == sum ? std::optional<Journal>(j) : std::nullopt;
        }
        if (line.empty()) return std::nullopt;
        if (line[0] == 'M' && !j.message) {
            JournalMessage m;
            unsigned long uid = 0;
            unsigned long long size = 0, source = 0, twit = 0;
            const int got =
                std::sscanf(line.c_str() + 1, " %lu %llx %llu %llu", &uid, &source, &size, &twit);
            if (got < 3 || !std::getline(in, m.area)) return std::nullopt;
            m.uid = static_cast<uint32_t>(uid);
            m.source_hash = source;
            m.report_size = size;
            if (got == 4) m.twit_size = twit;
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
    Fnv hash;
    hash.mix(h.from_name, sizeof h.from_name);
    hash.mix(h.to_name, sizeof h.to_name);
    hash.mix(h.subject, sizeof h.subject);
    return hash.value;
}

uint32_t highest_uid(MsgArea* area) {
    const uint32_t high = area->highest_message;
    if (high == 0) return 0;
    // The highest number of a JAM base may be a killed message, which has
    // no UID; its number is what it had, and every new one is higher.
    const uint32_t uid = area->operations->MsgnToUid(area, high);
    return uid ? uid : high;
}

bool write_landed(MsgArea* area, const JournalWrite& w) {
    const MsgOps* ops = area->operations;
    for (uint32_t n = area->highest_message; n >= 1; --n) {
        const uint32_t uid = ops->MsgnToUid(area, n);
        // A number without a UID is a killed JAM message: passed over, its
        // number standing for its UID.
        if ((uid ? uid : n) <= w.above) break;
        if (uid == 0) continue;
        MsgPtr msg(ops->OpenMsg(area, OpenRead, static_cast<int32_t>(n)));
        Xmsg h;
        if (msg && ops->ReadMsg(msg.get(), &h, 0, 0, nullptr, 0, nullptr) >= 0 &&
            header_hash(h) == w.hash)
            return true;
    }
    return false;
}

void store_journal(Run& run) {
    // One write into the file kept open: this happens for every message a
    // rule acts on, and a new file and a rename each time would cost more
    // than the message itself.
    if (!run.journal_fd) {
        run.journal_fd = OpenFile(run.env, JOURNAL_FILE, O_RDWR | O_CREAT);
        if (!run.journal_fd) state_failed(JOURNAL_FILE, errno, 204);
        run.journal_on_disk = true;
    }
    const std::string text = encode_journal(run.journal);
    errno = EIO;
    if (WriteAt(run.journal_fd, text.data(), text.size(), 0) != ssize_t(text.size()))
        state_failed(JOURNAL_FILE, errno, 204);
}

void finish_journal(Run& run) {
    run.journal = {};
    run.resume.reset();
    if (run.journal_fd.close() != 0) state_failed(JOURNAL_FILE, errno, 204);
    if (run.journal_on_disk && RemoveFile(run.env, JOURNAL_FILE) != 0 && errno != ENOENT)
        state_failed(JOURNAL_FILE, errno, 204);
    run.journal_on_disk = false;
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
        run.pending_report_tag = last_heading_tag(*text);
    }
    if (left && left->message) {
        run.resume = left->message;
        run.resume_report_line = left->message->report_size == REPORT_LINE_WRITTEN ||
                                 run.report_file_size > left->message->report_size;
    }
}

Resumed resumed_work(Run& run, const ScannedMessage& m, uint64_t source_hash, MsgArea* target) {
    Resumed r;
    if (!run.resume || run.resume->area != m.area.path || run.resume->uid != m.uid ||
        run.resume->source_hash != source_hash)
        return r;
    r.report_line = run.resume_report_line;
    // The pending text past the recorded size is this message's: a heading
    // perhaps, and its line. A stop or a full disk may have cut that short:
    // then the part goes, and the step writes it whole again.
    const uint64_t size = run.resume->report_size;
    if (r.report_line && size != REPORT_LINE_WRITTEN && run.report_buffer &&
        size <= run.report_buffer->size()) {
        const std::string line = report_line(m);
        const std::string_view tail = std::string_view(*run.report_buffer).substr(size);
        if (!tail.ends_with(line)) {
            run.report_buffer->resize(size);
            if (size == 0) run.report_buffer.reset();
            run.report_file_size = size;
            run.pending_report_tag = run.report_buffer ? last_heading_tag(*run.report_buffer) : "";
            r.report_line = false;
        }
    }
    const std::optional<JournalWrite>& g = run.resume->generated;
    r.generated = g && target && write_landed(target, *g);
    r.record = std::move(run.resume);
    run.resume.reset();
    return r;
}

void append_report_file(Run& run, const std::string& text) {
    if (!run.report_file) {
        run.report_file = OpenFile(run.env, REPORT_FILE, O_WRONLY | O_CREAT);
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
