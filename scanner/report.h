// The new-mail report: one line per message that a rule with the report flag
// matched, grouped under a heading per area, written as a private message
// from NALO to the sysop in the primary netmail area whenever it grows past
// REPORT_FLUSH characters, and once more at the end of the run. The Run
// holds the text (report_buffer) and the count of reports written
// (num_report).
#ifndef NALO_SCANNER_REPORT_H
#define NALO_SCANNER_REPORT_H

#include <cstddef>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>

#include "msgapi.h"

struct Config;
struct MatchResult;
struct Run;
struct ScannedMessage;

// The report text; null when there is none.
using ReportBuffer = std::unique_ptr<std::string>;

constexpr std::size_t REPORT_SIZE = 12000;   // room reserved when the text is started
constexpr std::size_t REPORT_FLUSH = 10000;  // written once the text is longer than this

// Starts the text when there is none (a failure ends the run with level 207)
// and appends `line`.
void add_report(ReportBuffer& buffer, std::string_view line);

// Whether `h` is a report message this system wrote, which no report enters.
bool is_own_report(const Config& config, const Xmsg& h);

// The heading and the message line a report step adds for `m`.
std::string report_heading(const std::string& tag);
std::string report_line(const ScannedMessage& m);

// The tag of the area whose heading `text` last holds; empty when none.
std::string last_heading_tag(std::string_view text);

// Enters the message in the report when the rule has the report flag.
void report_step(const Config& config, Run& run, const ScannedMessage& m, const MatchResult& r);

// Writes the report message (run.report_buffer) into `area` and lets go of
// the text. The text ends with "\r---\r" and its NUL is stored with it. A
// message that cannot be created ends the run with level 205.
void flush_report(const Config& config, Run& run, MsgArea* area);

// Writes the pending report, if any, into the primary netmail area.
void flush_pending_report(const Config& config, Run& run);

// The run's start time in local time, and packed as message headers hold it.
std::tm start_tm(const Run& run);
DosStamp dos_stamp(const std::tm& t);

// Kludge lines ("\x01MSGID: ...\x01PID: ...") as control information.
std::string control_info(const std::string& kludges);

// The control information `ctrl` of a netmail message with the header `h`,
// its INTL, FMPT and TOPT fields made anew from h's addresses and put first:
// a tosser routes netmail by these alone. INTL when both zones are known.
std::string routed_control_info(std::string_view ctrl, const Xmsg& h);

#endif
