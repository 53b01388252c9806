// The scan of every area and the lastread files.
#include "scanner/scan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <new>

#include "config/config.h"
#include "fd.h"
#include "scanner/cache.h"
#include "scanner/lastread.h"
#include "scanner/run.h"
#include "text/error.h"

namespace {

// The control length a *.MSG message without any text may answer: taken at
// its word it would ask for a 4 GB buffer, but it means "none at all".
constexpr uint32_t NO_TEXT_CTRL_LEN = 0xFFFFFFFF;

// Opens a lastread file for reading and writing, creating it (owner read
// and write only) when it does not exist. `created` tells which happened.
Fd open_lastread(const std::string& name, bool& created) {
    created = false;
    Fd fd = OpenFd(name.c_str(), O_RDWR);
    if (!fd) {
        fd = OpenFd(name.c_str(), O_RDWR | O_CREAT | O_EXCL);
        if (fd) {
            created = true;
        } else if (errno == EEXIST) {
            // Another program created it in between.
            fd = OpenFd(name.c_str(), O_RDWR);
        }
    }
    if (!fd) Error(204, 0, {"Cannot open/create lastread-file `", name, "'!"});
    return fd;
}

// Opens the lastread file of a Squish area; a new one gets zero entries
// ("nothing read") for the user numbers below `user`, the own one.
Fd open_squish_lastread(const Area& area, uint16_t user) {
    bool created;
    Fd fd = open_lastread(squish_lastread_name(area.path), created);
    if (created && lastread_offset(user) > 0) {
        std::vector<uint8_t> zeros(static_cast<size_t>(lastread_offset(user)), 0);
        WriteAt(fd.get(), zeros.data(), zeros.size(), 0);
    }
    return fd;
}

void store_uid(int fd, uint16_t user, uint32_t uid) {
    const LastreadBytes b = encode_lastread(uid);
    WriteAt(fd, b.data(), b.size(), lastread_offset(user));
}

// Stores the new position of a Squish area in its lastread file and returns
// the number after which its scan begins. `stored` is the UID written,
// `previous` the one read.
uint32_t squish_position(const RunSettings& settings, const Area& area, MsgArea* msgarea,
                         uint32_t high, uint32_t& stored, uint32_t& previous) {
    MsgOps* ops = msgarea->operations;
    const uint16_t user = settings.user_number;
    Fd fd = open_squish_lastread(area, user);
    LastreadBytes b;
    uint32_t old = ReadAt(fd.get(), b.data(), b.size(), lastread_offset(user)) == LASTREAD_SIZE
                       ? decode_lastread(b)
                       : 0;
    previous = old;
    uint32_t start = ops->UidToMsgn(msgarea, old, MatchAtOrBelow);
    stored = ops->MsgnToUid(msgarea, high);
    store_uid(fd.get(), user, stored);
    if (settings.heat) start = high;
    if (settings.rescan) start = 0;
    return start;
}

// A kill in a Squish area moves the later messages down, so messages added
// after the area was opened (replies and readdressed copies the run wrote
// into it, mail another program tossed meanwhile) come into the scanned
// range and are handled in this run. Their UIDs lie above the one stored
// before the scan; the position moves on to them, or the next run would
// handle them a second time.
void advance_squish_position(const Area& area, uint16_t user, uint32_t uid, uint32_t& stored) {
    if (uid <= stored || uid == 0xFFFFFFFF) return;
    Fd fd = open_squish_lastread(area, user);
    store_uid(fd.get(), user, uid);
    stored = uid;
}

// The list entry of *.MSG file n as it is now (see SeenFile).
SeenFile seen_file(uint32_t n, const struct stat& st) {
    return {n, static_cast<uint32_t>(st.st_ctim.tv_sec), static_cast<uint32_t>(st.st_ctim.tv_nsec)};
}

// Stores the run's start time in the stamp file of a *.MSG area and returns
// the stamp of the previous run (0 for a rescan). `seen` gets the files
// listed by the runs before (sorted); those changed in the second this run
// started in stay listed, since the next run's stamp still lets them through.
uint32_t sdm_position(const Run& run, const Area& area, std::vector<SeenFile>& seen,
                      uint32_t& previous) {
    const auto start_time = static_cast<uint32_t>(run.start_time);
    bool created;
    Fd fd = open_lastread(sdm_stamp_name(area.path), created);
    struct stat st;
    size_t length = ::fstat(fd.get(), &st) == 0 ? static_cast<size_t>(st.st_size) : STAMP_SIZE;
    std::vector<uint8_t> bytes(std::clamp<size_t>(length, STAMP_SIZE, MAX_STAMP_FILE));
    ssize_t got = ReadAt(fd.get(), bytes.data(), bytes.size(), 0);
    bytes.resize(got > 0 ? static_cast<size_t>(got) : 0);
    StampFile before = decode_stamp_file(bytes);

    StampFile after{start_time, {}};
    for (const SeenFile& f : before.seen)
        if (f.seconds >= start_time) after.seen.push_back(f);
    const std::vector<uint8_t> out = encode_stamp_file(after);
    WriteAt(fd.get(), out.data(), out.size(), 0);
    if (bytes.size() > out.size()) (void)::ftruncate(fd.get(), static_cast<off_t>(out.size()));

    seen = std::move(before.seen);
    std::sort(seen.begin(), seen.end());
    previous = before.stamp;
    return run.settings.rescan ? 0 : before.stamp;
}

// A *.MSG number is looked at when its file exists and was changed at or
// after the stamp, and not listed as handled with that change time.
bool sdm_message_is_new(const std::string& dir, uint32_t n, uint32_t stamp,
                        const std::vector<SeenFile>& seen) {
    struct stat st;
    if (::stat(sdm_message_name(dir, n).c_str(), &st) != 0 ||
        st.st_ctime < static_cast<time_t>(stamp))
        return false;
    return !std::binary_search(seen.begin(), seen.end(), seen_file(n, st));
}

// The buffers of the last message are kept for the next one (the run's
// spare_text and spare_ctrl); large ones are let go.
constexpr size_t KEEP_BUFFER = 64 * 1024;

// Makes `out` a zeroed buffer of len + 1 bytes, reusing `spare`'s memory.
void fill_buffer(std::vector<char>& out, std::vector<char>& spare, uint32_t len) {
    out.swap(spare);
    try {
        out.assign(size_t{len} + 1, '\0');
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
    static constexpr char hwm_sender[] = "-=|\xffSquishMail\xff|=-";
    return !area.squish && n == 1 && field(header.from_name) == hwm_sender;
}

enum class Scanned { NotOpened, Handled, Killed };

// A run stopped by a signal has finished the message in hand; the messages
// after it were not looked at. The area's position goes back to the last
// message handled, so that the next run handles the rest: otherwise they
// would lie behind the stored position and no rule would ever see them.
// Squish: the UID of the last message handled (never below the position of
// the run before). *.MSG: the stamp of the run before, and the files handled
// listed behind it (see SeenFile).
void keep_rest_for_next_run(const Area& area, uint16_t user, MsgArea* msgarea, uint32_t last,
                            uint32_t previous, const std::vector<uint32_t>& handled) {
    if (area.squish) {
        last = std::min(last, msgarea->highest_message);
        uint32_t uid = last ? msgarea->operations->MsgnToUid(msgarea, last) : 0;
        if (uid == 0xFFFFFFFF) return;
        Fd fd = open_squish_lastread(area, user);
        store_uid(fd.get(), user, std::max(uid, previous));
        return;
    }
    Fd fd = OpenFd(sdm_stamp_name(area.path).c_str(), O_WRONLY | O_CLOEXEC);
    if (!fd) return;
    off_t end = ::lseek(fd.get(), 0, SEEK_END);
    if (end < off_t{STAMP_SIZE}) end = STAMP_SIZE;
    for (uint32_t n : handled) {
        struct stat st;
        if (::stat(sdm_message_name(area.path, n).c_str(), &st) != 0 ||
            st.st_ctime < static_cast<time_t>(previous))
            continue;
        const SeenBytes b = encode_seen(seen_file(n, st));
        WriteAt(fd.get(), b.data(), b.size(), end);
        end += static_cast<off_t>(b.size());
    }
    const StampBytes b = encode_stamp(previous);
    WriteAt(fd.get(), b.data(), b.size(), 0);
}

// Reads message n and hands it on; the message is closed on return.
Scanned scan_message(const Config& config, Run& run, const Area& area, MsgArea* msgarea,
                     uint32_t n) {
    MsgOps* ops = msgarea->operations;
    MsgPtr msg(ops->OpenMsg(msgarea, OpenReadWrite, static_cast<int32_t>(n)));
    if (!msg) return Scanned::NotOpened;

    std::printf("\b\b\b\b%05ld", static_cast<long>(n));
    RunCounters& counters = run.counters;
    ++counters.total;
    if (area.echo)
        ++counters.echo;
    else
        ++counters.net;

    ScannedMessage m(area, msgarea, n, std::move(msg));
    uint32_t text_len = ops->GetTextLen(m.msg.get());
    uint32_t ctrl_len = ops->GetCtrlLen(m.msg.get());
    if (ctrl_len == NO_TEXT_CTRL_LEN) ctrl_len = 0;
    if (text_len) fill_buffer(m.text, run.spare_text, text_len);
    if (ctrl_len) fill_buffer(m.ctrl, run.spare_ctrl, ctrl_len);
    m.text_len = text_len;
    m.ctrl_len = ctrl_len;

    int32_t got =
        ops->ReadMsg(m.msg.get(), &m.header, 0, text_len, text_len ? m.text.data() : nullptr,
                     ctrl_len, ctrl_len ? m.ctrl.data() : nullptr);
    // A message that cannot be read is left alone: no rule should act on a
    // header and text that were never read.
    if (got >= 0) {
        if (!m.ctrl.empty() && m.ctrl[0] == '\0') m.ctrl_len = 0;
        if (!m.text.empty()) m.text[text_len] = '\0';
        if (!is_high_water_mark(area, n, m.header)) run.message_handler(config, run, m);
    }
    keep_buffer(m.text, run.spare_text);
    keep_buffer(m.ctrl, run.spare_ctrl);
    return m.killed ? Scanned::Killed : Scanned::Handled;
}

// Lists a handled *.MSG file in the stamp file (see SeenFile) when its
// change time would let the next run through. `list` is opened on first use.
void note_seen(std::time_t start_time, const Area& area, uint32_t n, Fd& list) {
    struct stat st;
    if (::stat(sdm_message_name(area.path, n).c_str(), &st) != 0 || st.st_ctime < start_time)
        return;
    if (!list) list = OpenFd(sdm_stamp_name(area.path).c_str(), O_WRONLY | O_APPEND);
    if (!list) return;
    const SeenBytes b = encode_seen(seen_file(n, st));
    (void)::write(list.get(), b.data(), b.size());
}

void scan_area(const Config& config, Run& run, const Area& area) {
    const RunSettings& settings = run.settings;
    MsgArea* msgarea = OpenCachedArea(run, area.path, AreaCreateIfMissing, area_type(area), true);
    if (!msgarea) {
        Error(0, 0, {"Can't open area ", area.tag, " `", area.path, "'!"});
        return;
    }
    uint32_t high = msgarea->highest_message;
    // Numbers above this would read as the special message numbers.
    if (high > INT32_MAX) high = INT32_MAX;

    uint32_t start = 0;
    uint32_t stamp = 0;
    uint32_t stored_uid = 0;
    std::vector<SeenFile> seen;
    Fd seen_list;
    bool killed = false;
    uint32_t previous = 0;          // the position the run before stored
    std::vector<uint32_t> handled;  // *.MSG numbers handled, for a stop
    if (area.squish) {
        start = squish_position(settings, area, msgarea, high, stored_uid, previous);
    } else {
        stamp = sdm_position(run, area, seen, previous);
        if (settings.heat) start = high;
    }

    if (area.squish || settings.rescan)
        std::printf("Scanning: %-40s (%05ld-%05ld)     ", area.tag.c_str(),
                    static_cast<long>(start), static_cast<long>(high));
    else
        std::printf("Scanning: %-40s (max. %05ld)     ", area.tag.c_str(), static_cast<long>(high));

    // With no stamp and no list every existing file qualifies, and a missing
    // one fails to open just the same: the change time need not be asked.
    const bool check_files = !area.squish && !settings.rescan && (stamp != 0 || !seen.empty());
    uint32_t n = start + 1;
    try {
        for (; n <= high; ++n) {
            run.check_stop();
            if (check_files && !sdm_message_is_new(area.path, n, stamp, seen)) continue;
            Scanned got = scan_message(config, run, area, msgarea, n);
            // Squish numbers have no gaps: a number that will not open and
            // has no index entry means a damaged header promised more
            // messages than the index holds, possibly billions of them.
            if (got == Scanned::NotOpened && area.squish &&
                msgarea->operations->MsgnToUid(msgarea, n) == 0)
                break;
            if (got == Scanned::Killed) {
                --n;  // the same number holds the next message now
                killed = true;
                continue;
            }
            if (got == Scanned::Handled && !area.squish) {
                note_seen(run.start_time, area, n, seen_list);
                handled.push_back(n);
            }
            // Only a kill brings messages above the stored position into range.
            if (area.squish && killed)
                advance_squish_position(area, settings.user_number,
                                        msgarea->operations->MsgnToUid(msgarea, n), stored_uid);
        }
    } catch (const NaloExit& e) {
        // An error in the middle of a message leaves the position as it is,
        // so that the message that caused it is not met again and again.
        if (run.stop_signal() && e.level == 128 + run.stop_signal()) {
            seen_list.close();
            keep_rest_for_next_run(area, settings.user_number, msgarea, n - 1, previous, handled);
        }
        throw;
    }
    std::printf("\b\b\b\b    \n");
}

}  // namespace

int32_t kill_scanned(ScannedMessage& m) {
    m.msg.reset();
    int32_t rc = m.msgarea->operations->KillMsg(m.msgarea, m.msgn);
    if (rc == 0) m.killed = true;
    return rc;
}

void scan_areas(const Config& config, Run& run) {
    for (const Area& area : config.area_root) {
        run.check_stop();
        if (run.settings.echotoss && area.echo && !area.selected) continue;
        scan_area(config, run, area);
    }
}
