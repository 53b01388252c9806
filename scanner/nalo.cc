// Start-up, command line, log, end of run.
#include "scanner/nalo.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "config/config.h"
#include "config/rules.h"
#include "config/squishcfg.h"
#include "msgapi.h"
#include "scanner/cache.h"
#include "scanner/journal.h"
#include "scanner/msglink.h"
#include "scanner/report.h"
#include "scanner/scan.h"
#include "scanner/stop.h"
#include "text/error.h"

const char* const msgid_kludge = "MSGID:";

namespace {

const char* const BANNER =
    "\nNALO/32  Squish Mail Scanner (Linux 64 bit),  Version 1.02 [Jan 29 1998].\n";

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

// The log is appended to; a name that cannot be opened simply means no log.
void open_log(Env* env, const std::string& name) {
    nalo::logf.open(env, name);
}

int end_of_run(const Config& config, Run& run) {
    flush_pending_report(config, run);
    // All is done: what a stopped run left is out of date.
    finish_journal(run);
    CloseCachedAreas(run, config.netmail_area.squish);
    if (msglink::MsgCloseApi() != 0) Error(0, 0, {"Cannot close MSGAPI!"});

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
        const char* value = arg[1] ? arg + 2 : arg + 1;
        switch (std::tolower(static_cast<unsigned char>(arg[1]))) {
            case 'a':
                s.areas_bbs = value;
                break;
            case 'c':
                s.rule_file = value;
                break;
            case 'f':
                s.echotoss = value;
                break;
            case 'l':
                s.log_file = value;
                break;
            case 'm':
                s.maximus = value;
                break;
            case 's':
                s.squish_cfg = value;
                break;
            case 'p':
                s.passthrough = true;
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
    RunSettings& settings = run.settings;
    if (const char* env = std::getenv("SQUISHCFG")) settings.squish_cfg = env;

    try {
        std::fputs(BANNER, stdout);
        parse_command_line(argc, argv, settings);

        if (settings.log_file) open_log(run.env, *settings.log_file);
        if (!nalo::logf) loglevel = 0;
        log_printf(1, "\n+ %s Begin, %s\n", PROGRAM_NAME, VERSION_TEXT);

        read_squish_cfg(config, settings.squish_cfg,
                        settings.areas_bbs ? settings.areas_bbs->c_str() : nullptr,
                        settings.passthrough, run.env);
        if (settings.maximus) read_maximus_areas(config, *settings.maximus, run.env);
        read_rule_file(config, settings.rule_file, settings.passthrough, run.env);
        if (settings.echotoss) select_echotoss(config, *settings.echotoss, run.env);

        MsgApiSettings api;
        api.version = 0;
        api.default_zone = config.address[0].zone;
        api.spare = 0;
        msglink::MsgSetEnv(run.env);
        const char* why = "";
        if (!msglink::Load(&why))
            Error(200, 0, {"Cannot load the message-base library: ", why, "!"});
        if (msglink::MsgOpenApi(&api) != 0) Error(200, 0, {"MSGAPI open failed!"});

        InitCachedAreas(run, config.netmail_area.path, config.netmail_area.squish);
        resume_journal(run, run.cached_area[0].area);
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
            if (run.cached_area[0].area) flush_pending_report(config, run);
        } catch (const NaloExit&) {
        }
        // Close the areas as the end of a run does.
        CloseCachedAreas(run, config.netmail_area.squish);
        msglink::MsgSetEnv(nullptr);
        return e.level;
    }
}
