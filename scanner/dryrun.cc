// The dry run: what each matched rule would do, told instead of done.
#include "scanner/dryrun.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "config/config.h"
#include "scanner/journal.h"
#include "scanner/lastread.h"
#include "scanner/match.h"
#include "scanner/report.h"
#include "scanner/run.h"
#include "scanner/scan.h"
#include "scanner/via.h"
#include "text/address.h"
#include "text/error.h"
#include "util/fd.h"

namespace {

// "FIDO.TECH #12": which message a line is about.
std::string message_ref(const ScannedMessage& m) {
    return m.area.tag + " #" + std::to_string(m.msgn);
}

// " (Joe Sysop: Hello)": the sender and subject, as the action lines of the
// log name them.
std::string about(const ScannedMessage& m) {
    return " (" + std::string(field(m.header.from_name)) + ": " +
           std::string(field(m.header.subject)) + ")";
}

// The area a Forward rule writes into: its DestArea, else the primary
// netmail area, by its tag where the area table holds it.
std::string destination(const Config& config, Run& run, const FwdRule& rule) {
    if (rule.dest) {
        std::string text = rule.dest->tag;
        // A destination that is not there yet is told in the same line: tag DEST with path dest
        // becomes "DEST (a new area, `dest')". The area itself is not opened here, so nothing gets
        // created.
        if (!area_exists(run, rule.dest->path, rule.dest->format))
            text += " (a new area, `" + rule.dest->path + "')";
        return text;
    }
    // The same search as destination_tag in forward.cc: the first area whose path equals the
    // netmail path gives the tag, so both name the same area.
    for (const Area& a : config.area_root)
        if (a.path == config.netmail_area.path) return a.tag + " (the primary netmail area)";
    return "the primary netmail area `" + config.netmail_area.path + "'";
}

// The rule's File as the real run reads it, so that a file it cannot read
// ends the dry run as it would end the real one.
void check_text_file(Run& run, const std::string& name) {
    Fd fd = OpenForReading(run.env, name.c_str());
    if (!fd) {
        // errno is copied at once, before building the message can overwrite it.
        const int err = errno;
        Error(206, 0, {"Error opening `", name, "'! (", open_failure(name, err), ")"});
    }
}

// The Twit file as the real run appends to it: an existing file must open
// for writing, a missing one is created in a directory that exists.
void check_twit_file(Run& run, const std::string& name) {
    // Without O_CREAT a missing file stays missing and shows up as ENOENT; the descriptor closes
    // on return with nothing written.
    Fd fd = OpenFile(run.env, name.c_str(), O_WRONLY | O_APPEND);
    int err = errno;
    if (!fd && err == ENOENT) {
        // ENOENT also comes from a missing directory, so the directory is looked at by itself. The
        // slash is kept: "logs/twit.txt" gives "logs/", "/twit.txt" gives "/", and a bare
        // "twit.txt" gives ".".
        const std::size_t slash = name.rfind('/');
        const std::string dir = slash == std::string::npos ? "." : name.substr(0, slash + 1);
        struct stat st;
        if (run.env_or_default()->Stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
    }
    if (!fd) {
        // Level 0 only prints the reason; the second call, with 206, ends the run.
        Error(0, 0, {"Cannot open `", name, "': ", OpenErrorText(err)});
        Error(206, 0, {"Error appending `", name, "'!"});
    }
}

// A report step as the real run's: the report text grows by a heading and
// a line and is written out once it is longer than REPORT_FLUSH.
void count_report_line(const Config& config, Run& run, const ScannedMessage& m,
                       const FwdRule& rule) {
    if (!rule.report || is_own_report(config, m.header)) return;
    std::size_t grows = report_line(m).size();
    // Consecutive messages of one area share a heading, so its length is added only when the area
    // differs from that of the last reported message.
    if (run.last_report_area != &m.area) {
        grows += report_heading(m.area.tag).size();
        run.last_report_area = &m.area;
    }
    run.dry_report_size += grows;
    // The text that crosses the limit belongs to the message being written out, so the size
    // restarts at zero. Whatever remains at the end is counted by dry_run_end.
    if (run.dry_report_size > REPORT_FLUSH) {
        ++run.dry_report_messages;
        run.dry_report_size = 0;
    }
    ++run.counters.reported;
    dry_run_line(run, "Would report " + message_ref(m) + " to " + config.sysop.name + about(m));
}

}  // namespace

void dry_run_line(Run& run, const std::string& text) {
    // The text holds names and subjects taken from messages, so it is passed through %s: a percent
    // sign in it must not be read as a format.
    log_printf(4, ": %s %s\n", PROGRAM_NAME, text.c_str());
    run.dry_run_lines.push_back(text);
}

void print_dry_run_lines(Run& run) {
    for (const std::string& line : run.dry_run_lines) std::printf("  %s\n", line.c_str());
    run.dry_run_lines.clear();
}

bool area_exists(Run& run, const std::string& path, AreaFormat format) {
    struct stat st;
    // One file stands for the whole base: a Squish area "dest" is looked for as dest.sqd, a JAM
    // area as dest.jhr, and otherwise the path itself is tested.
    const std::string name = format == AreaFormat::Squish ? path + ".sqd"
                             : format == AreaFormat::Jam  ? path + ".jhr"
                                                          : path;
    return run.env_or_default()->Stat(name.c_str(), &st) == 0;
}

void dry_run_message(const Config& config, Run& run, ScannedMessage& m) {
    MatchResult r;
    // Built on the first message and kept in the run for all later ones, so the rules in config
    // must not change in between.
    if (!run.rule_lists)
        run.rule_lists = std::make_shared<const RuleLists>(make_rule_lists(config));
    const FwdRule* rule = match_rules(config, m, r, *run.rule_lists);
    // Leaving here moves no counter and leaves `acted` as it was.
    if (!rule || !read_text(m)) return;
    m.acted = true;
    const std::string ref = message_ref(m);
    // This comes before the switch, so such a message is neither counted nor reported. Further
    // down, a read-only message therefore always has a rule without Kill.
    if (m.read_only && rule->kill) {
        dry_run_line(run, "Would leave " + ref + " alone: `" +
                              sdm_message_name(m.area.path, m.msgn) + "' is read-only");
        return;
    }
    r.aka = findaka(config, r.origin);
    RunCounters& c = run.counters;
    bool generated = false;
    bool keep = false;  // Readdress found nothing to change
    switch (rule->function) {
        case FwdForward:
            if (rule->kill) {
                ++c.moved;
                dry_run_line(
                    run, "Would move " + ref + " to " + destination(config, run, *rule) + about(m));
            } else {
                ++c.forwarded;
                dry_run_line(run, "Would forward " + ref + " to " +
                                      destination(config, run, *rule) + about(m));
            }
            generated = true;
            break;
        case FwdReaddress: {
            const Xmsg& h = m.header;
            const bool new_address = is_addr(rule->new_addr) && !(h.dest_addr == rule->new_addr);
            // The new name is cut to what the header can hold: to_name has 36 bytes, so a
            // 40-character name is compared by its first 35. Otherwise a message readdressed
            // earlier would look different on each run.
            const bool new_name =
                rule->new_name &&
                rule->new_name->substr(0, sizeof h.to_name - 1) != field(h.to_name);
            if (!new_address && !new_name) {
                keep = true;
                break;
            }
            ++c.readdressed;
            std::string to = std::string(field(h.to_name)) + " " + addr_text(h.dest_addr);
            // The part the rule does not change is taken from the header: with only a new address,
            // "Joe 2:250/100" becomes "Joe 2:250/200".
            std::string now = (rule->new_name ? *rule->new_name : std::string(field(h.to_name))) +
                              " " +
                              addr_text(is_addr(rule->new_addr) ? rule->new_addr : h.dest_addr);
            dry_run_line(run, "Would readdress " + ref + " from " + to + " to " + now + about(m));
            generated = true;
            break;
        }
        case FwdKill:
            ++c.killed;
            dry_run_line(run, "Would kill " + ref + about(m));
            break;
        case FwdReply: {
            ++c.replied;
            const NetAddress& from_addr =
                is_addr(rule->reply_addr) ? rule->reply_addr : own_address(config, r);
            dry_run_line(run, "Would reply to " + ref + ": to " +
                                  std::string(field(m.header.from_name)) + " at " +
                                  addr_text(r.origin) + ", from " +
                                  rule->reply_name.value_or(config.sysop.name) + " at " +
                                  addr_text(from_addr));
            generated = true;
            break;
        }
        case FwdTwit:
            ++c.twit;
            // Checked before the line is told, since a failure ends the run.
            check_twit_file(run, rule->file.value_or(""));
            dry_run_line(run, "Would list " + ref + " in " + rule->file.value_or("") + about(m));
            break;
        // Notify has no action line of its own; the report and the disposal below still apply.
        case FwdNotify:
            break;
    }
    count_report_line(config, run, m, *rule);
    // File is read as text only when a message would be generated. A Twit rule uses File as its
    // list, and a Readdress that changes nothing never needs it.
    if (generated && rule->file) check_text_file(run, *rule->file);
    // The disposal: Kill, Move and Readdress said so already.
    const bool said =
        rule->function == FwdKill || rule->function == FwdReaddress || rule->function == FwdForward;
    // A Reply or Twit rule with Kill gets a second line here, without raising the killed counter.
    // When Readdress kept the message, Kill is passed over and the mark-received setting decides
    // instead.
    if (rule->kill && !keep) {
        if (!said) dry_run_line(run, "Would kill " + ref + about(m));
    } else if (rule->mark_received) {
        dry_run_line(run, m.read_only ? "Would leave " + ref + " unmarked: `" +
                                            sdm_message_name(m.area.path, m.msgn) + "' is read-only"
                                      : "Would mark " + ref + " received");
    }
}

void dry_run_begin(Run& run) {
    Env* env = run.env_or_default();
    struct stat st;
    if (env->Stat(JOURNAL_FILE, &st) == 0)
        dry_run_line(run, std::string("Would first finish the work of a stopped run (") +
                              JOURNAL_FILE + ")");
    // Report text left by an earlier run counts towards the first report, so this must run before
    // the first message is handled.
    if (env->Stat(REPORT_FILE, &st) == 0 && st.st_size > 0)
        run.dry_report_size = static_cast<std::size_t>(st.st_size);
    print_dry_run_lines(run);
}

void dry_run_end(const Config& config, Run& run) {
    // A remainder below the limit still makes one message: two full reports and 500 characters
    // left over give three.
    const int messages = run.dry_report_messages + (run.dry_report_size > 0 ? 1 : 0);
    if (messages > 0)
        dry_run_line(run, "Would write " + std::to_string(messages) +
                              (messages == 1 ? " new-mail report" : " new-mail reports") + " to " +
                              config.sysop.name + " in the primary netmail area");
    print_dry_run_lines(run);
}
