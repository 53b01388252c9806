// One run of the scanner: the settings it was started with, what it counts,
// the areas it holds open, the report it collects and the buffers it reuses.
// Every run starts from a fresh Run and hands it to everything it calls.
#ifndef NALO_SCANNER_RUN_H
#define NALO_SCANNER_RUN_H

#include <array>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "msgapi.h"
#include "scanner/actions.h"
#include "scanner/cache.h"
#include "scanner/journal.h"
#include "scanner/quiet.h"
#include "scanner/msglink.h"
#include "scanner/report.h"
#include "scanner/runlock.h"
#include "util/fd.h"

class Env;
struct Area;
struct Config;
struct Run;
struct ScannedMessage;
struct RuleLists;

// Settings taken from the command line before anything is read.
struct RunSettings {
    std::string squish_cfg = "squish.cfg";  // SQUISHCFG or -s
    std::optional<std::string> areas_bbs;   // -a
    std::string rule_file = "NALO.cfg";     // -c
    std::optional<std::string> echotoss;    // -f
    std::optional<std::string> log_file;    // -l
    std::optional<std::string> maximus;     // -m
    bool passthrough = false;               // -p
    bool heat = false;                      // -h
    bool rescan = false;                    // -r
    uint16_t user_number = 1;               // -u
    bool dry_run = false;                   // -n: read and match, write nothing
    bool check = false;                     // -t: check the configuration, scan nothing
    bool extended_log = false;              // -e: times and Forward, Twit, Report lines
    // How long the scan waits for another run to let an area go
    // (NALO_AREA_WAIT, runlock.h).
    std::chrono::milliseconds area_wait = AREA_WAIT_DEFAULT;
};

struct RunCounters {
    uint32_t total = 0;
    uint32_t net = 0;
    uint32_t echo = 0;
    uint16_t forwarded = 0;
    uint16_t moved = 0;
    uint16_t killed = 0;
    uint16_t readdressed = 0;
    uint16_t replied = 0;
    uint16_t twit = 0;
    uint16_t reported = 0;
};

// What the scan hands every message read to, and how the area cache opens
// an area.
using MessageHandler = void (*)(const Config& config, Run& run, ScannedMessage& m);
using AreaOpener = MsgArea* (*)(const char* name, uint16_t mode, uint16_t type);
using OpenedChange = int32_t (*)(MsgHandle* msg);

// Where a run reaches past the scanner: the program's own defaults, which
// unit tests replace with fakes.
struct RunSeams {
    MessageHandler message_handler = process_message;
    AreaOpener cache_open_area = msglink::MsgOpenArea;
    // The changes that find a scanned message by its handle (msgapi.h).
    OpenedChange check_opened = msglink::MsgCheckOpened;
    OpenedChange kill_opened = msglink::MsgKillOpened;
    // Every file the run and the library touch goes through it; null is
    // plain POSIX. Tests put one here that fails or stops the disk.
    Env* env = nullptr;
};

// (Inside a GoogleTest test it is ::Run: every test inherits a Run().)
struct Run : RunSeams {
    explicit Run(const RunSeams& seams = {}) : RunSeams(seams) {}

    RunSettings settings;
    RunCounters counters;
    std::time_t start_time = 0;  // taken once, before the banner

    // The area cache (cache.h). cur_area is the area being scanned, which is
    // never chosen for reuse.
    std::array<CachedArea, CACHE_SLOTS> cached_area;
    MsgArea* cur_area = nullptr;

    // The new-mail report (report.h): the text not yet written, the number
    // of report messages written, and the area whose heading was added last.
    // The last one outlives a written report, so that a continuation whose
    // first entry comes from the same area carries no heading of its own.
    ReportBuffer report_buffer;
    int num_report = 0;
    const Area* last_report_area = nullptr;
    // The tag of the last heading in the text a stopped run left pending.
    std::string pending_report_tag;

    // The journal (journal.h): what nalo.jnl holds, what a stopped run left
    // of the message it had in hand, and the pending report text's file.
    Journal journal;
    Fd journal_fd;
    bool journal_on_disk = false;
    std::optional<JournalMessage> resume;
    bool resume_report_line = false;
    Fd report_file;
    uint64_t report_file_size = 0;
    // The last MSGID serial given out (nalo.ser), once it has been read,
    // and the serial file shared by the runs of every directory
    // (shared_serial_name; empty: none).
    std::optional<uint32_t> last_serial;
    std::string shared_serial;

    // The dry run (dryrun.h): its lines not yet printed (they wait for the
    // end of the Scanning line), and the report it would write: the size of
    // the text not yet written and the number of report messages so far.
    std::vector<std::string> dry_run_lines;
    std::size_t dry_report_size = 0;
    int dry_report_messages = 0;

    // Whether standard output is a terminal: the progress counter is shown
    // only where a person can see it (scan.cc).
    bool console_is_terminal = false;

    // The rules' pattern lists made ready for matching, on first use
    // (match.h).
    std::shared_ptr<const RuleLists> rule_lists;
    // The buffers of the last message read, kept for the next one so that
    // the scan does not allocate anew for every message (scan.cc).
    std::vector<char> spare_text, spare_ctrl;
    // The bases known to hold nothing new (quiet.h), read when the scan
    // begins and written when it ends.
    QuietBases quiet;
    // Whether the run has warned that an area's position file cannot be
    // locked (runlock.h): once is enough.
    bool area_lock_warned = false;

    // The signal that asked the run to stop, or 0, and the end of the run
    // through Error once one has come. The flag itself is the one
    // process-wide state (stop.h): a signal handler can reach nothing else.
    int stop_signal() const;
    Env* env_or_default() const;
    void check_stop() const;
};

#endif
