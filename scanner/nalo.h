// The run: start-up, command line, end of run and the counters every action
// adds to.
#ifndef NALO_SCANNER_NALO_H
#define NALO_SCANNER_NALO_H

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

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

extern RunSettings settings;
extern RunCounters counters;
extern std::time_t start_time;          // taken once, before the banner
extern const char* const msgid_kludge;  // "MSGID:"

// Reads the arguments into `s` (and loglevel). Errors end the run with
// level 210 and the usage text.
void parse_command_line(int argc, char** argv, RunSettings& s);

// The exit code of a run that ended normally: one bit per kind of action.
int exit_mask(const RunCounters& c);

int nalo_main(int argc, char** argv);

#endif
