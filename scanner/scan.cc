// The scan of every area and the lastread files.
#include "scanner/scan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <optional>
#include <set>
#include <string>

#include "config/config.h"
#include "scanner/actions.h"
#include "scanner/cache.h"
#include "scanner/dryrun.h"
#include "scanner/journal.h"
#include "scanner/lastread.h"
#include "scanner/msglink.h"
#include "scanner/quiet.h"
#include "scanner/run.h"
#include "scanner/runlock.h"
#include "scanner/stop.h"
#include "text/error.h"
#include "util/fd.h"

namespace {

// The control length a *.MSG message without any text may answer: taken at
// its word it would ask for a 4 GB buffer, but it means "none at all".
constexpr uint32_t NO_TEXT_CTRL_LEN = 0xFFFFFFFF;

// Ends the run because a lastread or stamp file could not be opened or
// written: the reason first, as a warning, then the error line.
[[noreturn]] void lastread_failed(const std::string& name, int err) {
    Error(0, 0, {"Cannot write `", name, "': ", OpenErrorText(err)});
    Error(204, 0, {"Cannot open/create lastread-file `", name, "'!"});
    throw NaloExit{204};  // not reached: Error ends the run
}

// Writes all of `bytes` at `offset` of the lastread or stamp file `name`, or
// ends the run.
void write_lastread(const Fd& fd, const std::string& name, const void* bytes, size_t count,
                    off_t offset) {
    errno = EIO;
    if (WriteAt(fd, bytes, count, offset) != static_cast<ssize_t>(count))
        lastread_failed(name, errno);
}

// Opens a lastread file for reading and writing, creating it when it does
// not exist. `created` tells which happened. A file that cannot be opened
// ends the run, or, when it is not `required`, gives an invalid Fd.
Fd open_lastread(Env* env, const std::string& name, bool& created, bool required = true) {
    created = false;
    Fd fd = OpenFile(env, name.c_str(), O_RDWR);
    if (!fd) {
        fd = OpenFile(env, name.c_str(), O_RDWR | O_CREAT | O_EXCL);
        if (fd) {
            created = true;
        } else if (errno == EEXIST) {
            // Another program created it in between.
            fd = OpenFile(env, name.c_str(), O_RDWR);
        }
    }
    if (!fd && required) Error(204, 0, {"Cannot open/create lastread-file `", name, "'!"});
    return fd;
}

// Opens the position file of a base (Squish: its lastread file); a new one
// gets zero entries ("nothing read") for the user numbers below `user`, the
// own one.
Fd open_base_position(Env* env, const Area& area, uint16_t user, bool required = true,
                      bool* made = nullptr) {
    bool created;
    const std::string name = base_position_name(area);
    Fd fd = open_lastread(env, name, created, required);
    if (created && lastread_offset(user) > 0) {
        std::vector<uint8_t> zeros(static_cast<size_t>(lastread_offset(user)), 0);
        write_lastread(fd, name, zeros.data(), zeros.size(), 0);
    }
    if (made) *made = created;
    return fd;
}

void store_uid(const Fd& fd, const Area& area, uint16_t user, uint32_t uid) {
    const LastreadBytes b = encode_lastread(uid);
    write_lastread(fd, base_position_name(area), b.data(), b.size(), lastread_offset(user));
}

// Reads the position of a base from its position file (kept open in `fd`
// for the positions stored as the scan goes) and returns the number after
// which its scan begins. `target` is the UID to be stored once the whole
// area is done, `previous` the one read (`stored`: read whole from the
// file). A JAM message keeps its number for good, so the number is its UID.
uint32_t base_position(const Run& run, const Area& area, MsgArea* msgarea, uint32_t high, Fd& fd,
                       uint32_t& target, uint32_t& previous, bool& stored) {
    const RunSettings& settings = run.settings;
    const MsgOps* ops = msgarea->operations;
    const uint16_t user = settings.user_number;
    // A dry run reads the position and creates nothing.
    fd = settings.dry_run ? OpenForReading(run.env, base_position_name(area).c_str())
                          : open_base_position(run.env, area, user);
    LastreadBytes b;
    stored = ReadAt(fd, b.data(), b.size(), lastread_offset(user)) == LASTREAD_SIZE;
    const uint32_t old = stored ? decode_lastread(b) : 0;
    previous = old;
    uint32_t start;
    if (area.format == AreaFormat::Jam) {
        start = std::min(old, high);
        target = high;
    } else {
        start = ops->UidToMsgn(msgarea, old, MatchAtOrBelow);
        target = ops->MsgnToUid(msgarea, high);
    }
    if (settings.heat) start = high;
    if (settings.rescan) start = 0;
    if (area.format == AreaFormat::Jam && start < high) {
        // JAM numbers begin at base_msg_num, which may lie far above 1: the
        // scan begins just below the first live number after its position
        // instead of walking the numbers below it.
        const uint32_t first = ops->UidToMsgn(msgarea, start + 1, MatchAtOrAbove);
        start = first == 0 || first > high ? high : std::max(start, first - 1);
    }
    return start;
}

// The list entries of *.MSG file n as it is now (see SeenFile and
// HandledFile).
SeenFile seen_file(uint32_t n, const struct stat& st) {
    return {n, static_cast<uint32_t>(st.st_ctim.tv_sec), static_cast<uint32_t>(st.st_ctim.tv_nsec)};
}

HandledFile handled_file(uint32_t n, const struct stat& st) {
    return {n, static_cast<uint32_t>(st.st_mtim.tv_sec), static_cast<uint32_t>(st.st_mtim.tv_nsec),
            static_cast<uint32_t>(st.st_size)};
}

// Both entries of a file, as a scan appends them to the stamp file: one
// write, so that a stop leaves both or neither.
std::array<uint8_t, SEEN_SIZE + HANDLED_SIZE> file_entries(uint32_t n, const struct stat& st) {
    std::array<uint8_t, SEEN_SIZE + HANDLED_SIZE> out;
    const SeenBytes seen = encode_seen(seen_file(n, st));
    const HandledBytes handled = encode_handled(handled_file(n, st));
    std::copy(seen.begin(), seen.end(), out.begin());
    std::copy(handled.begin(), handled.end(), out.begin() + SEEN_SIZE);
    return out;
}

// A stamp file as the scan of its area read it: the lists sorted by
// number, and its bytes, which a run that changes nothing but the stamp
// need not write again.
struct SdmPosition {
    std::vector<SeenFile> seen;
    std::vector<HandledFile> handled;
    std::vector<uint8_t> bytes;
};

// Reads the stamp file of a *.MSG area and returns the stamp of the
// previous run (0 for a rescan). `read` gets the files listed by the runs
// before. The file is rewritten once the whole area is done
// (store_sdm_position); until then a stop leaves the old stamp, and the
// files handled are listed behind it as the scan goes.
uint32_t sdm_position(const Run& run, const Area& area, SdmPosition& read, uint32_t& previous) {
    bool created = false;
    const std::string name = sdm_stamp_name(area.path);
    const bool dry = run.settings.dry_run;
    Fd fd = dry ? OpenForReading(run.env, name.c_str()) : open_lastread(run.env, name, created);
    struct stat st;
    size_t length = Fstat(fd, &st) == 0 ? static_cast<size_t>(st.st_size) : STAMP_SIZE;
    std::vector<uint8_t> bytes(std::clamp<size_t>(length, STAMP_SIZE, MAX_STAMP_FILE));
    ssize_t got = ReadAt(fd, bytes.data(), bytes.size(), 0);
    bytes.resize(got > 0 ? static_cast<size_t>(got) : 0);
    StampFile before = decode_stamp_file(bytes);
    // The files handled are listed behind the stamp: a new file gets one.
    if (bytes.size() < STAMP_SIZE && !dry) {
        const StampBytes b = encode_stamp(before.stamp);
        write_lastread(fd, name, b.data(), b.size(), 0);
    }
    read.seen = std::move(before.seen);
    std::sort(read.seen.begin(), read.seen.end());
    read.handled = std::move(before.handled);
    std::sort(read.handled.begin(), read.handled.end());
    read.bytes = std::move(bytes);
    previous = before.stamp;
    return run.settings.rescan ? 0 : before.stamp;
}

// Stores the run's start time in the stamp file of a *.MSG area whose scan
// is done, or the earlier change time of a file left for the next run
// (`keep_from`). Of the files listed (by the runs before, `read.seen`, and
// by this one, `listed`) those changed in or after the stamp's second stay
// listed, since the next run's stamp still lets them through. An earlier
// stamp lets through as well the files handled (`handled`) that changed
// between it and the run's start, which the scan did not list, since its
// own stamp would have passed them over: they are listed now, as they are.
// The contents handled (`contents`: every file of the area but those left
// for the next run) are listed whole: whatever changes their change time
// and leaves them as they are does not make them new. When the file would
// hold what it held but for the stamp (`appended`: the scan wrote nothing
// behind it), only the stamp is written.
void store_sdm_position(const Run& run, const Area& area, const SdmPosition& read,
                        const std::vector<SeenFile>& listed, const std::vector<uint32_t>& handled,
                        std::vector<HandledFile> contents, bool appended, time_t keep_from) {
    const auto start_time = static_cast<uint32_t>(std::min(run.start_time, keep_from));
    StampFile after{start_time, {}, {}};
    for (const std::vector<SeenFile>* list : {&read.seen, &listed})
        for (const SeenFile& f : *list)
            if (f.seconds >= start_time) after.seen.push_back(f);
    if (start_time < run.start_time) {
        Env* env = run.env_or_default();
        for (uint32_t n : handled) {
            struct stat st;
            if (env->Stat(sdm_message_name(area.path, n).c_str(), &st) == 0 &&
                st.st_ctime >= static_cast<time_t>(start_time) && st.st_ctime < run.start_time)
                after.seen.push_back(seen_file(n, st));
        }
        std::sort(after.seen.begin(), after.seen.end());
        after.seen.erase(std::unique(after.seen.begin(), after.seen.end()), after.seen.end());
    }
    std::sort(contents.begin(), contents.end());
    contents.erase(std::unique(contents.begin(), contents.end()), contents.end());
    after.handled = std::move(contents);
    const std::string name = sdm_stamp_name(area.path);
    Fd fd = OpenFile(run.env, name.c_str(), O_RDWR);
    if (!fd) lastread_failed(name, errno);
    const std::vector<uint8_t> out = encode_stamp_file(after);
    if (!appended && out.size() == read.bytes.size() &&
        std::equal(out.begin() + STAMP_SIZE, out.end(), read.bytes.begin() + STAMP_SIZE)) {
        write_lastread(fd, name, out.data(), STAMP_SIZE, 0);
        return;
    }
    const off_t size = FileSize(fd);
    write_lastread(fd, name, out.data(), out.size(), 0);
    if (size > static_cast<off_t>(out.size()) &&
        fd.env()->Ftruncate(fd.get(), static_cast<off_t>(out.size())) != 0)
        lastread_failed(name, errno);
}

// A message file as the library looked at it.
struct stat stat_of(const MsgFileLook& look) {
    struct stat st {};
    st.st_mode = S_IFREG;
    st.st_size = static_cast<off_t>(look.size);
    st.st_ctim.tv_sec = static_cast<time_t>(look.changed);
    st.st_ctim.tv_nsec = static_cast<long>(look.changed_nsec);
    st.st_mtim.tv_sec = static_cast<time_t>(look.modified);
    st.st_mtim.tv_nsec = static_cast<long>(look.modified_nsec);
    return st;
}

// Whether `f` is listed among the contents handled (sorted). A copy or a
// restore that keeps modification times in whole seconds only (tar, some
// backup programs) sets the nanoseconds to 0: such a file is the listed one
// when its number, seconds and size are.
bool listed_contents(const std::vector<HandledFile>& handled, const HandledFile& f) {
    if (std::binary_search(handled.begin(), handled.end(), f)) return true;
    if (f.nanoseconds != 0) return false;
    auto it = std::lower_bound(handled.begin(), handled.end(), f);
    for (; it != handled.end() && it->number == f.number && it->seconds == f.seconds; ++it)
        if (it->size == f.size) return true;
    return false;
}

enum class SdmFile {
    Missing,  // no file of that number
    Handled,  // not changed since the stamp, or listed as handled as it is
    New,
};

// A *.MSG number is looked at when its file exists and was changed at or
// after the stamp, and not listed as handled: with that change time, or
// with those contents (the modification time and size: a chmod, a copy
// that keeps the modification time, a touch of the access time move the
// change time alone). `st` receives what the file was like: as the area's
// listing of the directory found it, which saves a look per file, else as
// it is now. A file changed since that listing changed after the run
// began: the next run's stamp lets it through, and a read of it now finds
// it changed and leaves it to that run.
SdmFile sdm_message_is_new(Env* env, MsgArea* msgarea, const std::string& dir, uint32_t n,
                           uint32_t stamp, const SdmPosition& position, struct stat& st) {
    MsgFileLook listed;
    if (msglink::MsgListedLookOf(msgarea, n, &listed)) {
        st = stat_of(listed);
    } else if (env->Stat(sdm_message_name(dir, n).c_str(), &st) != 0) {
        return SdmFile::Missing;
    }
    if (st.st_ctime < static_cast<time_t>(stamp) ||
        std::binary_search(position.seen.begin(), position.seen.end(), seen_file(n, st)) ||
        listed_contents(position.handled, handled_file(n, st)))
        return SdmFile::Handled;
    return SdmFile::New;
}

// A *.MSG message file that another program (a tosser writes the header
// first and the text in pieces) is still writing is left for the next run:
// acting on it now would act on a cut text, and act again once it is whole.

// A file changed less than this many seconds ago may still be open in its
// writer's hands; an older one is not asked.
constexpr time_t SETTLE_SECONDS = 5;

// Whether another process has the file open for writing, asked before it is
// opened here: a read lease is refused while anyone has. Unknown (false)
// where leases are not to be had: a file of another user, a network file
// system.
bool open_for_writing(Env* env, const std::string& path, const struct stat& st) {
    if (std::time(nullptr) - st.st_ctime >= SETTLE_SECONDS) return false;
    Fd fd = OpenFd(env, path.c_str(), O_RDONLY);
    if (!fd) return false;
    if (env->SetLease(fd.get(), F_RDLCK) == 0) {
        (void)env->SetLease(fd.get(), F_UNLCK);
        return false;
    }
    return errno == EAGAIN;
}

// Whether the file changed while it was read: `before` is how it was before
// it was opened, `now` receives how it is: as the library found it right
// after one read took it whole (nearly every message), else as a look now
// finds it.
bool changed_while_read(Env* env, MsgHandle* msg, const std::string& path,
                        const struct stat& before, struct stat& now) {
    now = {};
    MsgFileLook look;
    if (msglink::MsgLookAsRead(msg, &look))
        now = stat_of(look);
    else if (env->Stat(path.c_str(), &now) != 0)
        return true;
    return now.st_size != before.st_size || now.st_ctim.tv_sec != before.st_ctim.tv_sec ||
           now.st_ctim.tv_nsec != before.st_ctim.tv_nsec;
}

// The buffers of the last message are kept for the next one (the run's
// spare_text and spare_ctrl); large ones are let go.
constexpr size_t KEEP_BUFFER = 64 * 1024;

// Makes `out` a buffer of len + 1 bytes, reusing `spare`'s memory. Only
// what it grows by is zeroed: the read fills the rest (see scan_message).
void fill_buffer(std::vector<char>& out, std::vector<char>& spare, uint32_t len) {
    out.swap(spare);
    try {
        out.resize(size_t{len} + 1);
    } catch (const std::bad_alloc&) {
        Error(207, 0, {"Not enough memory (malloc: main.2)!"});
    }
}

void keep_buffer(std::vector<char>& buf, std::vector<char>& spare) {
    if (buf.capacity() > spare.capacity() && buf.capacity() <= KEEP_BUFFER) spare.swap(buf);
}

// Message 1 of a *.MSG area may hold the area's high-water mark, kept there
// by the tosser and by the library. It is no mail: a rule that killed, moved
// or rewrote it would take the tosser's mark away, and every time the mark
// is rewritten the file would be new to the next run.
bool is_high_water_mark(const Area& area, uint32_t n, const Xmsg& header) {
    return area.format == AreaFormat::Sdm && n == 1 && msglink::MsgIsHighWaterMark(&header);
}

enum class Scanned {
    NotOpened,  // no message of that number
    Handled,
    Killed,
    Deferred,    // a *.MSG file still being written or not to be had now: the next run takes it
    Unreadable,  // a message of a base that is there but cannot be read: warned of, left alone
    Changed,     // another program changed it after it was read: read it again
};

// How often the scan reads again a message that another program keeps
// changing while NALO reads it, before it leaves it alone.
constexpr int MAX_REREADS = 3;

// Why the library could not open or read a message: its code, and the errno
// a failure of the system left (0: none, the library found damage).
std::string unreadable_reason(uint16_t code, int err) {
    if (code == ErrNoMemory) return "out of memory";
    if (code == ErrLocked) return "another program kept the message base locked";
    if (err != 0) return OpenErrorText(err);
    return "damaged";
}

// Warns that message n of `area` cannot be opened or read (`what`): a
// *.MSG file is named, and left for the next run; a message of a base is
// left alone.
void warn_unreadable(const Area& area, uint32_t n, const char* what, uint16_t code, int err) {
    const bool sdm = area.format == AreaFormat::Sdm;
    Error(0, 0,
          {"Cannot ", what, " message ", std::to_string(n), " in ", area.tag, ": ",
           sdm ? "`" + sdm_message_name(area.path, n) + "': " : std::string(),
           unreadable_reason(code, err), sdm ? "; left for the next run" : "; left alone"});
}

// A run that ends early (a stop signal, or an error such as a full disk)
// has not looked at the messages after the last one it handled. The area's
// position goes back to that message, so that the next run handles the
// rest, once: otherwise they would lie behind the stored position and no
// rule would ever see them. Best effort: the run is ending with an error
// already, and a write that fails here leaves the earlier position.
// A base: the UID of the last message handled (never below the position of
// the run before). *.MSG: the stamp of the run before, and the files handled
// listed behind it (see SeenFile).
void keep_rest_for_next_run(Env* env, const Area& area, uint16_t user, MsgArea* msgarea,
                            uint32_t last, uint32_t previous,
                            const std::vector<uint32_t>& handled) {
    if (is_base(area.format)) {
        last = std::min(last, msgarea->highest_message);
        uint32_t uid = area.format == AreaFormat::Jam ? last
                       : last ? msgarea->operations->MsgnToUid(msgarea, last)
                              : 0;
        if (uid == 0xFFFFFFFF) return;
        Fd fd = OpenFile(env, base_position_name(area).c_str(), O_WRONLY);
        const LastreadBytes b = encode_lastread(std::max(uid, previous));
        if (fd) (void)WriteAt(fd, b.data(), b.size(), lastread_offset(user));
        return;
    }
    Fd fd = OpenFile(env, sdm_stamp_name(area.path).c_str(), O_WRONLY);
    if (!fd) return;
    off_t end = std::max<off_t>(FileSize(fd), off_t{STAMP_SIZE});
    for (uint32_t n : handled) {
        struct stat st;
        if (env->Stat(sdm_message_name(area.path, n).c_str(), &st) != 0 ||
            st.st_ctime < static_cast<time_t>(previous))
            continue;
        const auto b = file_entries(n, st);
        if (WriteAt(fd, b.data(), b.size(), end) != static_cast<ssize_t>(b.size())) return;
        end += static_cast<off_t>(b.size());
    }
    // The old stamp goes back only once every handled file is listed, or the
    // next run would handle a second time what this one did.
    const StampBytes b = encode_stamp(previous);
    (void)WriteAt(fd, b.data(), b.size(), 0);
}

// The number of the last message of a Squish area whose UID is `uid` or
// below, as the base is now; 0 when there is none. When the lookup fails
// (an index that cannot be read), `otherwise`.
uint32_t number_behind(MsgArea* msgarea, uint32_t uid, uint32_t otherwise) {
    const MsgOps* ops = msgarea->operations;
    if (const uint32_t at = ops->UidToMsgn(msgarea, uid, MatchAtOrBelow); at != 0) return at;
    const uint32_t first = msgarea->message_count ? ops->MsgnToUid(msgarea, 1) : 0;
    return msgarea->message_count == 0 || (first != 0 && first > uid) ? 0 : otherwise;
}

// What became of a message the scan opened.
struct Outcome {
    Scanned got = Scanned::NotOpened;
    uint32_t uid = 0;    // its UID (*.MSG: the number)
    bool acted = false;  // a rule matched it
    time_t changed = 0;  // Deferred: when its file last changed
    // A *.MSG file as it was after it was read, when nothing was done to it
    // since: what the stamp file needs to know of it, without a stat more.
    std::optional<struct stat> file;
};

}  // namespace

bool read_text(ScannedMessage& m) {
    if (!m.text_pending) return !m.text_unreadable;
    m.text_pending = false;
    if (m.spare_text) {
        fill_buffer(m.text, *m.spare_text, m.text_len);
    } else {
        m.text.assign(size_t{m.text_len} + 1, '\0');
    }
    errno = 0;
    const int32_t got = m.msgarea->operations->ReadMsg(m.msg.get(), nullptr, 0, m.text_len,
                                                       m.text.data(), 0, nullptr);
    if (got < 0) {
        const int err = errno;
        warn_unreadable(m.area, m.msgn, "read the text of", msglink::MsgGetError(), err);
        m.text.clear();
        m.text_len = 0;
        m.text_unreadable = true;
        return false;
    }
    std::fill(m.text.begin() + std::min<uint32_t>(uint32_t(got), m.text_len), m.text.end(), '\0');
    return true;
}

namespace {

// Reads message n and hands it on; the message is closed on return.
// `before`: a *.MSG file as it was before the open.
Outcome scan_message(const Config& config, Run& run, const Area& area, MsgArea* msgarea, uint32_t n,
                     const struct stat* before, Progress& progress) {
    const MsgOps* ops = msgarea->operations;
    Env* env = run.env_or_default();
    const std::string path = before ? sdm_message_name(area.path, n) : std::string();
    if (before && open_for_writing(env, path, *before))
        return {Scanned::Deferred, n, false, before->st_ctime, {}};
    errno = 0;
    MsgPtr msg(ops->OpenMsg(msgarea, OpenReadWrite, static_cast<int32_t>(n)));
    // A message file that is read-only to us is still scanned; the actions
    // that would change it say so instead (see process_message). Only a
    // refusal to write means that: a failing disk or a system out of
    // descriptors is no reason to leave a message unchanged for good.
    bool read_only = false;
    if (!msg) {
        uint16_t code = msglink::MsgGetError();
        int err = errno;
        const bool sdm = area.format == AreaFormat::Sdm;
        if (sdm && code == ErrBadFile && (err == EACCES || err == EROFS || err == EPERM)) {
            errno = 0;
            msg.reset(ops->OpenMsg(msgarea, OpenRead, static_cast<int32_t>(n)));
            read_only = msg != nullptr;
            code = msglink::MsgGetError();
            err = errno;
        }
        if (!msg) {
            // No message of that number: a gap, a file another program
            // removed meanwhile, a Squish number past the index.
            if (area.format == AreaFormat::Squish ? ops->MsgnToUid(msgarea, n) == 0
                                                  : code == ErrNoEntry)
                return {};
            warn_unreadable(area, n, "open", code, err);
            // A *.MSG file is new to the next run: its stamp lets it through.
            if (sdm) return {Scanned::Deferred, n, false, before ? before->st_ctime : 0, {}};
            return {Scanned::Unreadable, 0, false, 0, {}};
        }
    }
    // Only a Squish number moves (a kill moves the later ones down).
    const uint32_t uid = area.format == AreaFormat::Squish ? ops->MsgnToUid(msgarea, n) : n;

    progress.show(n);
    RunCounters& counters = run.counters;
    ++counters.total;
    if (area.echo)
        ++counters.echo;
    else
        ++counters.net;

    ScannedMessage m(area, msgarea, n, std::move(msg));
    m.uid = uid;
    m.read_only = read_only;
    uint32_t text_len = ops->GetTextLen(m.msg.get());
    uint32_t ctrl_len = ops->GetCtrlLen(m.msg.get());
    if (ctrl_len == NO_TEXT_CTRL_LEN) ctrl_len = 0;
    if (text_len > MAX_MESSAGE_TEXT || ctrl_len > MAX_MESSAGE_TEXT) {
        Error(
            0, 0,
            {"Message ", std::to_string(n), " in ", area.tag, " is larger than 16 MB: left alone"});
        return {Scanned::Handled, uid, false, 0, {}};
    }
    // A *.MSG file is read whole at once (its kludges lie in the text, and
    // it is checked for change after the read); a base's text waits until a
    // rule asks for it, and so does the memory it takes.
    m.text_pending = text_len != 0 && !before;
    m.spare_text = &run.spare_text;
    const bool text_now = text_len != 0 && !m.text_pending;
    if (text_now) fill_buffer(m.text, run.spare_text, text_len);
    if (ctrl_len) fill_buffer(m.ctrl, run.spare_ctrl, ctrl_len);
    m.text_len = text_len;
    m.ctrl_len = ctrl_len;

    // Filled by changed_while_read: a Squish message costs no zeroing of it.
    struct stat now;
    bool now_known = false;
    errno = 0;
    int32_t got =
        ops->ReadMsg(m.msg.get(), &m.header, 0, text_len, text_now ? m.text.data() : nullptr,
                     ctrl_len, ctrl_len ? m.ctrl.data() : nullptr);
    // A message that cannot be read is left alone: no rule should act on a
    // header and text that were never read. It is not counted as scanned.
    if (got < 0) {
        const int err = errno;
        warn_unreadable(area, n, "read", msglink::MsgGetError(), err);
        --counters.total;
        --(area.echo ? counters.echo : counters.net);
        keep_buffer(m.text, run.spare_text);
        keep_buffer(m.ctrl, run.spare_ctrl);
        if (before) return {Scanned::Deferred, uid, false, before->st_ctime, {}};
        return {Scanned::Unreadable, uid, false, 0, {}};
    }
    // What the read did not fill holds bytes of an earlier message.
    if (text_now)
        std::fill(m.text.begin() + std::min<uint32_t>(uint32_t(got), text_len), m.text.end(), '\0');
    if (!m.ctrl.empty()) m.ctrl[ctrl_len] = '\0';
    if (!m.ctrl.empty() && m.ctrl[0] == '\0') m.ctrl_len = 0;
    m.read_header = m.header;
    if (is_high_water_mark(area, n, m.header)) {
        // counted, never handed to the rules
    } else if (before &&
               (now_known = true, changed_while_read(env, m.msg.get(), path, *before, now))) {
        --counters.total;
        --(area.echo ? counters.echo : counters.net);
        keep_buffer(m.text, run.spare_text);
        keep_buffer(m.ctrl, run.spare_ctrl);
        return {Scanned::Deferred, uid, false, now.st_ctime, {}};
    } else {
        run.message_handler(config, run, m);
    }
    keep_buffer(m.text, run.spare_text);
    keep_buffer(m.ctrl, run.spare_ctrl);
    if (m.changed) {
        // Counted when it is read again (a *.MSG file: by the next run, whose
        // stamp lets a file changed now through).
        --counters.total;
        --(area.echo ? counters.echo : counters.net);
        return {before ? Scanned::Deferred : Scanned::Changed, uid, false, run.start_time, {}};
    }
    Outcome o{m.killed ? Scanned::Killed : Scanned::Handled, uid, m.acted, 0, {}};
    if (now_known && !m.acted) o.file = now;
    return o;
}

// The stamp file while the scan lists handled files in it: opened on first
// use, its end asked once, then kept; and the files listed.
struct SeenList {
    Fd fd;
    off_t end = 0;
    std::vector<SeenFile> listed;
};

// Lists a handled *.MSG file in the stamp file (see SeenFile and
// HandledFile) when it was changed at or after `since`: the stamp that lets
// it through to the next run. `st`: the file as it is.
void note_seen(const Run& run, const Area& area, uint32_t n, SeenList& list, time_t since,
               const struct stat& st) {
    if (st.st_ctime < since) return;
    const std::string name = sdm_stamp_name(area.path);
    if (!list.fd) {
        list.fd = OpenFile(run.env, name.c_str(), O_WRONLY);
        if (!list.fd) lastread_failed(name, errno);
        list.end = FileSize(list.fd);
        if (list.end < 0) lastread_failed(name, errno);
        list.end = std::max<off_t>(list.end, STAMP_SIZE);
    }
    const auto b = file_entries(n, st);
    write_lastread(list.fd, name, b.data(), b.size(), list.end);
    list.end += static_cast<off_t>(b.size());
    list.listed.push_back(seen_file(n, st));
}

// Whether NALO's position in a listed base is still the listed one: the
// position file as it was, or else (a BBS wrote the entry of one of its
// users) NALO's entry in it.
bool position_unchanged(Env* env, const Area& area, uint16_t user, const QuietBase& quiet) {
    if (look_at_position(env, area) == quiet.files[2]) return true;
    Fd fd = OpenForReading(env, base_position_name(area).c_str());
    LastreadBytes b;
    return fd && ReadAt(fd, b.data(), b.size(), lastread_offset(user)) == LASTREAD_SIZE &&
           decode_lastread(b) == quiet.position;
}

// Lists a base whose scan is done as holding nothing new, in the state its
// data and index files had at the look before it was opened (`files`), when
// they had settled by then; else takes it off the list. Whatever was
// written since (by this run or another program) gave them another state.
void note_quiet_base(Run& run, const Area& area, const std::optional<BaseFiles>& files,
                     std::time_t looked, uint32_t high, uint32_t position) {
    if (files && settled(*files, looked)) {
        if (const std::optional<FileState> state = look_at_position(run.env_or_default(), area)) {
            run.quiet.set(area.path, {area.format,
                                      run.settings.user_number,
                                      high,
                                      position,
                                      {(*files)[0], (*files)[1], *state}});
            return;
        }
    }
    run.quiet.forget(area.path);
}

// The Scanning lines of bases left unopened, kept until something else is
// written to the console: one write for a run of them instead of one each.
// Each takes a few microseconds, so a sysop watching sees no delay.
class QuietLines {
  public:
    // The line of a scan that finds nothing in an area whose highest
    // number is `high`.
    void add(const std::string& tag, long high) {
        static constexpr const char* LINE = "Scanning: %-40s (%05ld-%05ld)     \n";
        const int n = std::snprintf(nullptr, 0, LINE, tag.c_str(), high, high);
        if (n <= 0) return;
        const std::size_t at = text_.size();
        text_.resize(at + static_cast<std::size_t>(n) + 1);
        std::snprintf(text_.data() + at, static_cast<std::size_t>(n) + 1, LINE, tag.c_str(), high,
                      high);
        text_.resize(at + static_cast<std::size_t>(n));
        if (text_.size() >= FLUSH_AT) flush();
    }
    void flush() {
        if (text_.empty()) return;
        std::fwrite(text_.data(), 1, text_.size(), stdout);
        text_.clear();
    }

  private:
    static constexpr std::size_t FLUSH_AT = 16 * 1024;
    std::string text_;
};

// Why an area could not be opened, after the warning that says so: the
// system's reason when a *.MSG directory could not be listed (its position
// stays where it was, and the next run lists it again).
std::string area_failure(const Area& area) {
    const int err = errno;
    if (area.format != AreaFormat::Sdm || msglink::MsgGetError() != ErrBadFile || err == 0)
        return {};
    return " (" + std::string(OpenErrorText(err)) + ")";
}

// What the warning of an area that cannot be opened adds: what the library
// found in its files, else why its numbers or its listing failed.
std::string open_note(const Area& area) {
    const int err = errno;
    std::string note = OpenFailureNote();
    errno = err;
    return note.empty() ? area_failure(area) : note;
}

// The name of an area's position file.
std::string position_name(const Area& area) {
    return is_base(area.format) ? base_position_name(area) : sdm_stamp_name(area.path);
}

// The position file of an area opened for its lock (runlock.h), created
// when it is not there (`created` tells); an invalid Fd when it cannot be
// opened and is not `required`.
Fd open_position_lock(Env* env, const Area& area, uint16_t user, bool required, bool& created) {
    if (is_base(area.format)) return open_base_position(env, area, user, required, &created);
    return open_lastread(env, position_name(area), created, required);
}

// Takes the area for this run and opens it: the lock on its position file
// is held in `lock` until the scan is done (runlock.h). The area is opened
// once it is taken, so that what the run reads of it is what another run
// that had it left. A *.MSG area's stamp file lies in its directory, which
// may still have to be made: where the file cannot be opened before, the
// area is opened first. Null when the area is left alone: another run held
// it for the whole wait, or it cannot be opened (each with a warning; a
// position file made only for the lock goes again).
MsgArea* take_area(Run& run, const Area& area, Fd& lock) {
    Env* env = run.env_or_default();
    const uint16_t user = run.settings.user_number;
    const auto open_area = [&] {
        errno = 0;
        MsgArea* a = OpenCachedArea(run, area.path, AreaCreateIfMissing, area_type(area), true);
        if (!a) Error(0, 0, {"Can't open area ", area.tag, " `", area.path, "'!", open_note(area)});
        return a;
    };
    MsgArea* msgarea = nullptr;
    bool created = false;
    lock = open_position_lock(env, area, user, false, created);
    if (!lock) {
        if (!(msgarea = open_area())) return nullptr;
        lock = open_position_lock(env, area, user, true, created);
    }
    switch (lock_position_file(lock, run.settings.area_wait, &check_stop)) {
        case LockTaken::Held:
            break;
        case LockTaken::Busy:
            lock.close();
            Error(0, 0,
                  {"Area ", area.tag, " `", area.path,
                   "' is being scanned by another NALO run: left for the next run"});
            return nullptr;
        case LockTaken::Unlockable: {
            // A file system that cannot lock: the scan goes on as before
            // there were locks, and the sysop hears of it once.
            const int err = errno;
            if (!run.area_lock_warned) {
                run.area_lock_warned = true;
                Error(0, 0,
                      {"Cannot lock `", position_name(area), "': ", OpenErrorText(err),
                       "; runs at the same time are not kept apart"});
            }
            break;
        }
    }
    if (!msgarea && !(msgarea = open_area()) && created)
        (void)RemoveFile(env, position_name(area).c_str());
    return msgarea;
}

// A scan reads its area in the locked state, whose lookups answer from one
// look at the area (a Squish index read whole) until the scan's own next
// change takes in what other programs wrote: the primary netmail area, which
// the cache keeps unlocked, is locked for its scan. Unlocked, every lookup
// reads the files anew, and another program's kill between two of them moves
// the numbers under the scan, which then passes over a message. An area the
// cache holds locked already (a destination of this run) is locked again,
// which takes in what changed since: another run may have scanned it.
class ScanLock {
  public:
    explicit ScanLock(MsgArea* area) : area_(area), was_locked_(area->locked != 0) {
        taken_ = area_->operations->Lock(area_) == 0;
    }
    ~ScanLock() {
        if (taken_ && !was_locked_) (void)area_->operations->Unlock(area_);
    }
    ScanLock(const ScanLock&) = delete;
    ScanLock& operator=(const ScanLock&) = delete;

  private:
    MsgArea* area_;
    bool was_locked_;
    bool taken_ = false;
};

// An area's position is stored as the scan goes, after each message a rule
// acted on, and for the whole area once its scan is done: a stop leaves it
// at the last message whose work is done, so that the next run does the
// rest, once (journal.h keeps the message in hand from being done twice).
// A base: the UID in its position file. *.MSG: the stamp of the run before
// stays until the area is done, and the files handled are listed behind it.
void scan_area(const Config& config, Run& run, const Area& area, QuietLines& quiet_lines) {
    const RunSettings& settings = run.settings;
    Env* env = run.env_or_default();
    const uint16_t user = settings.user_number;
    const bool base = is_base(area.format);
    // A base whose files stand as a run that had handled every message in
    // it left them holds nothing new: its Scanning line is that of a scan
    // that finds nothing, without opening it (quiet.h).
    const std::time_t looked = std::time(nullptr);
    const std::optional<BaseFiles> files =
        base ? look_at_base(env, area) : std::optional<BaseFiles>();
    if (files && !settings.rescan) {
        const QuietBase* quiet = run.quiet.find(area.path);
        if (quiet && quiet->format == area.format && quiet->user == user &&
            quiet->files[0] == (*files)[0] && quiet->files[1] == (*files)[1] &&
            position_unchanged(env, area, user, *quiet)) {
            // The whole line, as a scan that finds nothing prints it.
            quiet_lines.add(area.tag, static_cast<long>(quiet->high));
            return;
        }
    }
    quiet_lines.flush();
    // Another run from another directory shares the positions: the area is
    // taken before it is opened, so that what this run reads of it is what
    // that run left. Let go when the scan is done and its position stored,
    // also when it ends with an error (the Fd goes last). A dry run writes
    // no position and keeps no run out.
    Fd position_lock;
    MsgArea* msgarea = nullptr;
    if (!settings.dry_run) {
        msgarea = take_area(run, area, position_lock);
        if (!msgarea) return;
    } else {
        errno = 0;
        msgarea = OpenCachedArea(run, area.path, AreaCreateIfMissing, area_type(area), true);
        if (!msgarea) {
            Error(0, 0, {"Can't open area ", area.tag, " `", area.path, "'!", open_note(area)});
            return;
        }
    }
    const ScanLock scan_lock(msgarea);
    uint32_t high = msgarea->highest_message;
    // Numbers above this would read as the special message numbers.
    if (high > INT32_MAX) high = INT32_MAX;

    uint32_t start = 0;
    uint32_t stamp = 0;
    Fd lastread;                   // a base's position file
    bool position_stored = false;  // it holds `previous`, read whole
    uint32_t target_uid = 0;       // a base: stored once the area is done
    SdmPosition position;          // a *.MSG area's stamp file as read
    SeenList seen_list;
    // *.MSG: the contents found handled, by this run or the runs before.
    std::vector<HandledFile> contents;
    uint32_t previous = 0;          // the position the run before stored
    std::vector<uint32_t> handled;  // *.MSG numbers handled, for a stop
    const bool dry = settings.dry_run;
    const bool squish = area.format == AreaFormat::Squish;
    if (base) {
        start = base_position(run, area, msgarea, high, lastread, target_uid, previous,
                              position_stored);
    } else {
        stamp = sdm_position(run, area, position, previous);
        if (settings.heat) {
            // Every file there counts as handled.
            start = high;
            for (uint32_t k = 1; k <= start && !dry; ++k) {
                MsgFileLook look;
                if (msglink::MsgListedLookOf(msgarea, k, &look))
                    contents.push_back(handled_file(k, stat_of(look)));
            }
        }
    }

    if (base || settings.rescan)
        std::printf("Scanning: %-40s (%05ld-%05ld)     ", area.tag.c_str(),
                    static_cast<long>(start), static_cast<long>(high));
    else
        std::printf("Scanning: %-40s (max. %05ld)     ", area.tag.c_str(), static_cast<long>(high));
    Progress progress(run.console_is_terminal, high);

    // With no stamp and no list every existing file qualifies, and a missing
    // one fails to open just the same; its change time is still asked, to
    // see whether it changes while it is read.
    const bool check_files = !base && !settings.rescan &&
                             (stamp != 0 || !position.seen.empty() || !position.handled.empty());
    // The earliest change time of a file left for the next run: its stamp
    // must let that file through.
    time_t deferred_from = run.start_time;
    static const SdmPosition no_files;
    const MsgOps* ops = msgarea->operations;
    uint32_t n = start + 1;
    int rereads = 0;  // times the message at n was read again
    try {
        for (; n <= high; ++n) {
            run.check_stop();
            struct stat before {};
            if (!base) {
                const SdmFile file =
                    sdm_message_is_new(env, msgarea, area.path, n, check_files ? stamp : 0,
                                       check_files ? position : no_files, before);
                if (file == SdmFile::Handled) contents.push_back(handled_file(n, before));
                if (file != SdmFile::New) continue;
            }
            Outcome o =
                scan_message(config, run, area, msgarea, n, base ? nullptr : &before, progress);
            if (o.got == Scanned::Deferred) {
                if (o.changed != 0) deferred_from = std::min(deferred_from, o.changed);
                continue;
            }
            // Squish numbers have no gaps: a number that will not open and
            // has no index entry means a damaged header promised more
            // messages than the index holds, possibly billions of them.
            if (o.got == Scanned::NotOpened && squish && ops->MsgnToUid(msgarea, n) == 0) break;
            if (o.got == Scanned::NotOpened || o.got == Scanned::Unreadable) continue;
            if (o.got == Scanned::Changed) {
                if (++rereads <= MAX_REREADS) {
                    // The same message again, wherever its number is now.
                    if (squish)
                        n = number_behind(msgarea, o.uid - 1, n - 1);
                    else
                        --n;
                    continue;
                }
                Error(0, 0,
                      {"Message ", std::to_string(n), " in ", area.tag,
                       " keeps being changed by another program; left alone"});
                o.got = Scanned::Handled;
            }
            // Its looks at the base (a check, a change) took in what other
            // programs changed: a Squish number may have moved.
            const bool looked_again = o.acted || o.got == Scanned::Killed || rereads > 0;
            rereads = 0;

            if (dry) {
                // positions stay where they are
            } else if (base) {
                if (o.acted) {
                    store_uid(lastread, area, user, o.uid);
                    position_stored = false;  // no longer what was read
                }
            } else if (o.got == Scanned::Handled) {
                // A file a rule acted on is listed at once; any other only
                // when the next run's stamp would let it through.
                struct stat st;
                if (o.file || env->Stat(sdm_message_name(area.path, n).c_str(), &st) == 0) {
                    if (o.file) st = *o.file;
                    contents.push_back(handled_file(n, st));
                    note_seen(run, area, n, seen_list, o.acted ? previous : run.start_time, st);
                }
                handled.push_back(n);
            }

            // A change of a Squish base (our kill, or another program's kill
            // that our change took in) moves the numbers behind it: the scan
            // goes on behind this message's UID, wherever that is now.
            if (squish && looked_again)
                n = number_behind(msgarea, o.uid, o.got == Scanned::Killed ? n - 1 : n);
            // And messages added after the area was opened (replies and
            // readdressed copies the run wrote into it, mail another program
            // tossed meanwhile) come into the scanned range and are handled
            // in this run. The position moves on to them, or the next run
            // would handle them a second time.
            if (squish && o.got == Scanned::Handled && o.uid != 0xFFFFFFFF)
                target_uid = std::max(target_uid, o.uid);
        }
    } catch (const NaloExit&) {
        // The message in hand (n) was not finished: the next run begins
        // with it, and the journal tells what of its work is done.
        seen_list.fd.close();
        lastread.close();
        if (!dry) keep_rest_for_next_run(env, area, user, msgarea, n - 1, previous, handled);
        throw;
    }
    if (dry) {
        // positions stay where they are
    } else if (base) {
        // A run that finds nothing new leaves the file as it is.
        if (!position_stored || target_uid != previous) store_uid(lastread, area, user, target_uid);
        note_quiet_base(run, area, files, looked, high, target_uid);
    } else {
        store_sdm_position(run, area, position, seen_list.listed, handled, std::move(contents),
                           static_cast<bool>(seen_list.fd), deferred_from);
    }
    progress.end();
}

}  // namespace

int32_t kill_scanned(Run& run, ScannedMessage& m) {
    int32_t rc = run.kill_opened(m.msg.release());
    if (rc == 0) m.killed = true;
    return rc;
}

bool still_as_read(Run& run, ScannedMessage& m) {
    if (run.check_opened(m.msg.get()) == 0) return true;
    const uint16_t code = msglink::MsgGetError();
    if (code == ErrChanged) {
        m.changed = true;
        return false;
    }
    if (code == ErrNoEntry) {
        Error(0, 0,
              {"Message ", std::to_string(m.msgn), " in ", m.area.tag,
               " was removed by another program while NALO read it; left alone"});
        return false;
    }
    Error(205, 0,
          {"Cannot read message ", std::to_string(m.msgn), " in ", m.area.tag,
           " again: ", failure_reason()});
    return false;
}

void scan_areas(const Config& config, Run& run) {
    run.quiet.load(run.env_or_default());
    QuietLines quiet_lines;
    for (const Area& area : config.area_root) {
        // The lines of the areas done come before the stop's own.
        if (stop_signal() != 0) quiet_lines.flush();
        run.check_stop();
        if (run.settings.echotoss && area.echo && !area.selected) continue;
        if (run.settings.dry_run && !area_exists(run, area.path, area.format)) {
            quiet_lines.flush();
            dry_run_line(run, "Would create area " + area.tag + " `" + area.path + "'");
            print_dry_run_lines(run);
            continue;
        }
        scan_area(config, run, area, quiet_lines);
        if (run.settings.dry_run) {
            quiet_lines.flush();
            print_dry_run_lines(run);
        }
    }
    quiet_lines.flush();
    // Bases it could not list are opened again by the next run: no more.
    if (run.settings.dry_run) return;
    std::set<std::string> configured;
    for (const Area& area : config.area_root) configured.insert(area.path);
    run.quiet.forget_unless([&](const std::string& path) { return configured.count(path) != 0; });
    // A list that cannot be written costs the next run time, not mail: a
    // warning, and the run goes on.
    if (!run.quiet.store(run.env_or_default()))
        Error(0, 0, {"Cannot write `", QUIET_FILE, "': ", OpenErrorText(errno)});
}
