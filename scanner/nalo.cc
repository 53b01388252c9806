// Start-up, command line, log, end of run.
#include "scanner/nalo.h"

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "config/config.h"
#include "config/rules.h"
#include "config/squishcfg.h"
#include "msgapi.h"
#include "scanner/cache.h"
#include "scanner/dryrun.h"
#include "scanner/journal.h"
#include "scanner/msglink.h"
#include "scanner/report.h"
#include "scanner/runlock.h"
#include "scanner/scan.h"
#include "scanner/stop.h"
#include "text/error.h"
#include "util/fd.h"
#include "util/readonly_env.h"

const char* const msgid_kludge = "MSGID:";

namespace {

const char* const VERSION_LINE =
    "NALO/32  Squish Mail Scanner (Linux 64 bit),  Version 1.02 [Jan 29 1998].\n";

// A file name switch takes the rest of its argument; an empty one would
// name no file at all (and "-l" alone would quietly mean no log).
const char* file_value(const char* arg, const char* value) {
    if (!*value) Error(210, 1, {"Missing value for switch `", arg, "'!"});
    return value;
}

// Leading decimal digits of `text`, if any, and no larger than `max`.
std::optional<unsigned long> leading_number(const char* text, unsigned long max) {
    if (!std::isdigit(static_cast<unsigned char>(*text))) return std::nullopt;
    unsigned long value = 0;
    for (; std::isdigit(static_cast<unsigned char>(*text)); ++text) {
        value = value * 10 + static_cast<unsigned long>(*text - '0');
        if (value > max) return std::nullopt;
    }
    return value;
}

void close_log() {
    nalo::logf.close();
}

// The log is appended to; a name that cannot be opened means no log, and
// a warning, so that the sysop does not find out weeks later.
void open_log(Env* env, const std::string& name) {
    if (nalo::logf.open(env, name)) return;
    const int err = errno;
    Error(0, 0, {"Error opening `", name, "'! (", open_failure(name, err), ")"});
}

// -a names a file that this run reads only where the Squish configuration
// has an AreasBBS line; one that is never read, or cannot be, is told.
void check_areasbbs_override(const Config& config, const RunSettings& s, Env* env) {
    if (!s.areas_bbs || !config.areasbbs_files.empty()) return;
    const std::string& name = *s.areas_bbs;
    Fd fd = OpenForReading(env, name.c_str());
    if (!fd) {
        const int err = errno;
        Error(0, 0, {"Error opening `", name, "'! (", open_failure(name, err), ")"});
    } else {
        Error(
            0, 0,
            {"AreasBBS file `", name, "' is not read: `", s.squish_cfg, "' has no AreasBBS line"});
    }
}

// Puts a ReadOnlyEnv in front of the run's Env once activated, and gives
// the run its own Env back when it goes (after the areas are closed, also
// on an error exit: the library works through it until then).
class ReadOnlyScope {
  public:
    explicit ReadOnlyScope(Run& run) : run_(run), saved_(run.env), guard_(run.env) {}
    void activate() { run_.env = &guard_; }
    ~ReadOnlyScope() { run_.env = saved_; }
    ReadOnlyScope(const ReadOnlyScope&) = delete;
    ReadOnlyScope& operator=(const ReadOnlyScope&) = delete;

  private:
    Run& run_;
    Env* saved_;
    ReadOnlyEnv guard_;
};

// -t: the summary and the warnings; 1 when there were warnings.
int end_of_check(const Config& config, const RunSettings& s) {
    print_config_check(config, s.squish_cfg, s.rule_file);
    const int warnings = warnings_given();
    if (warnings == 0) std::printf("No warnings.\n");
    if (nalo::logf) {
        if (loglevel >= 1)
            nalo::logf.printf("+ %s End. Configuration checked, %d warning%s.\n", PROGRAM_NAME,
                              warnings, warnings == 1 ? "" : "s");
        close_log();
    }
    return warnings ? 1 : 0;
}

int end_of_run(const Config& config, Run& run) {
    if (run.settings.dry_run) {
        dry_run_end(config, run);
    } else {
        flush_pending_report(config, run);
        // All is done: what a stopped run left is out of date.
        finish_journal(run);
    }
    CloseCachedAreas(run, config.netmail_area.format);
    if (msglink::MsgCloseApi() != 0) Error(0, 0, {"Cannot close MSGAPI!"});

    // Written to the log alone: the console's lines are lost already.
    if (std::ferror(stdout))
        Error(0, 0, {"The console went away: the run went on, its lines are in the log only"});
    const RunCounters& c = run.counters;
    // The log is ended first, so that a warning of a failed log write comes
    // before the statistics and "Done!" stays the run's last line. Its two
    // last lines are written at once, by the close.
    if (nalo::logf) {
        if (loglevel >= 2)
            nalo::logf.printf(
                "- %s Forwd: %d  Kill: %d  Move: %d  Readdr: %d  Reply: %d  Twit: %d  "
                "Report: %d\n",
                PROGRAM_NAME, c.forwarded, c.killed, c.moved, c.readdressed, c.replied, c.twit,
                c.reported);
        if (loglevel >= 1)
            nalo::logf.printf("+ %s End. %ld msgs (%ld net, %ld echo).\n", PROGRAM_NAME,
                              static_cast<long>(c.total), static_cast<long>(c.net),
                              static_cast<long>(c.echo));
        close_log();
    }
    std::printf(
        "\n%ld msgs (%ld net, %ld echo).\nForwd: %d  Move: %d  Kill: %d  Readdr: %d  Reply: %d  "
        "Twit: %d  Report: %d\n\n",
        static_cast<long>(c.total), static_cast<long>(c.net), static_cast<long>(c.echo),
        c.forwarded, c.moved, c.killed, c.readdressed, c.replied, c.twit, c.reported);
    std::printf("%s: Done!\n", VERSION_TEXT);
    return exit_mask(c);
}

}  // namespace

void parse_command_line(int argc, char** argv, RunSettings& s) {
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (arg[0] != '-' && arg[0] != '/') Error(210, 1, {"Invalid argument `", arg, "'!"});
        if (std::string_view(arg) == "--help" || std::string_view(arg + 1) == "?") {
            print_usage();
            throw NaloExit{0};
        }
        const char* value = arg[1] ? arg + 2 : arg + 1;
        switch (std::tolower(static_cast<unsigned char>(arg[1]))) {
            case 'a':
                s.areas_bbs = file_value(arg, value);
                break;
            case 'c':
                s.rule_file = file_value(arg, value);
                break;
            case 'f':
                s.echotoss = file_value(arg, value);
                break;
            case 'l':
                s.log_file = file_value(arg, value);
                break;
            case 'm':
                s.maximus = file_value(arg, value);
                break;
            case 's':
                s.squish_cfg = file_value(arg, value);
                break;
            case 'p':
                s.passthrough = true;
                break;
            case 'n':
                s.dry_run = true;
                break;
            case 't':
                s.check = true;
                break;
            case 'e':
                s.extended_log = true;
                break;
            case 'h':
                if (s.rescan) Error(210, 1, {"Cannot heat and rescan at the same time!"});
                s.heat = true;
                break;
            case 'r':
                if (s.heat) Error(210, 1, {"Cannot heat and rescan at the same time!"});
                s.rescan = true;
                break;
            case 'u': {
                // A number that does not fit 16 bits would silently pick
                // another user's lastread slot, so it is refused like a
                // missing one.
                auto n = leading_number(value, 0xFFFF);
                if (!n) Error(210, 1, {"Invalid user number `", value, "'!"});
                s.user_number = static_cast<uint16_t>(*n);
                break;
            }
            case 'v': {
                auto n = leading_number(value, 0x7FFFFFFF);
                if (!n) Error(210, 1, {"Invalid switch `", arg, "'!"});
                loglevel = static_cast<int>(*n);
                break;
            }
            default:
                Error(210, 1, {"Invalid switch `", arg, "'!"});
        }
    }
}

int exit_mask(const RunCounters& c) {
    int mask = 0;
    if (c.forwarded) mask |= 1;
    if (c.killed) mask |= 2;
    if (c.readdressed) mask |= 4;
    if (c.replied) mask |= 8;
    if (c.reported) mask |= 16;
    if (c.twit) mask |= 32;
    if (c.moved) mask |= 64;
    return mask;
}

int nalo_main(int argc, char** argv) {
    Run run;
    return nalo_main(argc, argv, run);
}

int nalo_main(int argc, char** argv, Run& run) {
    const RunSeams seams = run;  // all that is kept of what the caller passed
    run = Run(seams);
    Config config;
    close_log();  // should an earlier run in this process have left it open
    loglevel = 5;
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    run.console_is_terminal = ::isatty(STDOUT_FILENO) == 1;
    run.start_time = std::time(nullptr);
    reset_stop();
    install_stop_handlers();
    // The scan takes a read lease on a *.MSG file for a moment to ask
    // whether another program is writing it (scan.cc). A program that opens
    // the file for writing right then breaks the lease with SIGIO, which
    // would end the run: the lease is let go at once anyway.
    std::signal(SIGIO, SIG_IGN);
    // A console that goes away (`nalo | head -1`, a mail pipe cron closed)
    // must not end the run between two steps of a message: its writes fail
    // instead, and the run goes on with the log (end_of_run says so there).
    std::signal(SIGPIPE, SIG_IGN);
    RunSettings& settings = run.settings;
    if (const char* env = std::getenv("SQUISHCFG")) settings.squish_cfg = env;

    // The version alone, for scripts and package tools; switch letters are
    // case-blind, so -V stays the log level.
    for (int i = 1; i < argc; ++i)
        if (std::string_view(argv[i]) == "--version") {
            std::fputs(VERSION_LINE, stdout);
            return 0;
        }

    // The lock on the run's directory (runlock.h), held until the very end:
    // after the areas are closed and the log is written.
    Fd run_lock;
    ReadOnlyScope read_only(run);
    try {
        std::fputs("\n", stdout);
        std::fputs(VERSION_LINE, stdout);
        parse_command_line(argc, argv, settings);

        if (settings.log_file) open_log(run.env, *settings.log_file);
        nalo::logf.set_stamped(settings.extended_log);
        if (!nalo::logf) loglevel = 0;
        log_printf(1, "\n+ %s Begin, %s\n", PROGRAM_NAME, VERSION_TEXT);
        // Before anything of the run's own state is read. A check reads the
        // configuration alone; a dry run writes nothing, and a sysop trying
        // rules by hand must never keep the run from cron out: it takes no
        // lock, and says when what it shows may be overtaken.
        if (!settings.check && !settings.dry_run) {
            run_lock = lock_run_directory(run.env);
        } else if (settings.dry_run && !settings.check && run_directory_locked(run.env)) {
            Error(0, 0,
                  {"Another NALO run is at work in `", run_directory(),
                   "': it may act on these messages first"});
        }
        if (const char* wait = std::getenv(AREA_WAIT_VARIABLE)) {
            if (const std::optional<std::chrono::seconds> s = parse_area_wait(wait))
                settings.area_wait = *s;
            else
                Error(0, 0,
                      {"Invalid ", AREA_WAIT_VARIABLE, " `", wait, "': waiting ",
                       std::to_string(AREA_WAIT_DEFAULT.count()), " seconds"});
        }
        // The log is the one file a dry run or a check writes: it is open,
        // and every other file goes through an Env that changes nothing.
        if (settings.dry_run || settings.check) read_only.activate();
        if (settings.dry_run && !settings.check)
            log_printf(1, "+ %s Dry run: nothing is written\n", PROGRAM_NAME);

        read_squish_cfg(config, settings.squish_cfg,
                        settings.areas_bbs ? settings.areas_bbs->c_str() : nullptr,
                        settings.passthrough, run.env);
        check_areasbbs_override(config, settings, run.env);
        if (settings.maximus) read_maximus_areas(config, *settings.maximus, run.env);
        read_rule_file(config, settings.rule_file, settings.passthrough, run.env);
        if (settings.echotoss) select_echotoss(config, *settings.echotoss, run.env);
        if (settings.check) return end_of_check(config, settings);

        MsgApiSettings api;
        api.version = 0;
        api.default_zone = config.address[0].zone;
        api.spare = 0;
        msglink::MsgSetEnv(run.env);
        const char* why = "";
        if (!msglink::Load(&why))
            Error(200, 0, {"Cannot load the message-base library: ", why, "!"});
        if (msglink::MsgOpenApi(&api) != 0) Error(200, 0, {"MSGAPI open failed!"});

        InitCachedAreas(run, config.netmail_area.path, config.netmail_area.format);
        if (!settings.dry_run)
            run.shared_serial = shared_serial_name(config.netmail_area.path,
                                                   config.netmail_area.format == AreaFormat::Sdm);
        if (settings.dry_run) {
            run.message_handler = dry_run_message;
            dry_run_begin(run);
        } else {
            resume_journal(run, run.cached_area[0].area);
        }
        scan_areas(config, run);
        run.check_stop();
        int level = end_of_run(config, run);
        msglink::MsgSetEnv(nullptr);
        return level;
    } catch (const NaloExit& e) {
        // The report lists mail of areas whose positions have moved past it:
        // written now, or the sysop would never hear of that mail. A failure
        // here changes nothing of the exit already under way.
        try {
            if (run.cached_area[0].area && !run.settings.dry_run) flush_pending_report(config, run);
        } catch (const NaloExit&) {
        }
        // Close the areas as the end of a run does.
        CloseCachedAreas(run, config.netmail_area.format);
        msglink::MsgSetEnv(nullptr);
        return e.level;
    }
}
