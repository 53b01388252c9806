// The new-mail report.
#include "scanner/report.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "config/config.h"
#include "scanner/journal.h"
#include "scanner/match.h"
#include "scanner/msglink.h"
#include "scanner/run.h"
#include "scanner/scan.h"
#include "scanner/via.h"
#include "text/address.h"
#include "text/error.h"
#include "util/dates.h"

namespace {

constexpr std::size_t TAG_WIDTH = 30;  // tags are padded with dashes to this width
constexpr std::string_view SUBJECT_FIRST = "New mail";
constexpr std::string_view SUBJECT_CONTINUED = "New mail (Continued from previous message)";

}  // namespace

// One of the reports this system wrote: from NALO, with a report's subject,
// from one of the own addresses. A rule that reports new netmail to the
// sysop meets them in the next run; entering them would write a report of
// the last report in every run, for ever, and every run would tell its batch
// file that there is new mail.
bool is_own_report(const Config& config, const Xmsg& h) {
    std::string_view subject = field(h.subject);
    if (field(h.from_name) != PROGRAM_NAME ||
        (subject != SUBJECT_FIRST && subject != SUBJECT_CONTINUED))
        return false;
    for (const NetAddress& own : config.own_addresses())
        if (own == h.orig_addr) return true;
    return false;
}

std::string report_heading(const std::string& tag) {
    std::string line = "\r----- " + tag + " ";
    if (tag.size() < TAG_WIDTH) line.append(TAG_WIDTH - tag.size(), '-');
    line.append(39, '-');
    line += '\r';
    return line;
}

std::string last_heading_tag(std::string_view text) {
    const std::size_t at = text.rfind("\r----- ");
    if (at == std::string_view::npos) return {};
    const std::string_view rest = text.substr(at + 7);
    return std::string(rest.substr(0, rest.find(' ')));
}

std::string report_line(const ScannedMessage& m) {
    const Xmsg& h = m.header;
    char number[24];
    std::snprintf(number, sizeof number, "%04ld", static_cast<long>(m.msgn));
    std::string line = "  ";
    line += field(h.date_text).substr(0, 9);
    line += " (";
    line += number;
    line += ") ";
    line += field(h.from_name);
    line += ": ";
    line += field(h.subject);
    line += '\r';
    return line;
}

std::tm start_tm(const Run& run) {
    std::tm t{};
    localtime_r(&run.start_time, &t);
    return t;
}

DosStamp dos_stamp(const std::tm& t) {
    // The stamp holds the years 1980 to 2107.
    const int year = std::clamp(t.tm_year - 80, 0, 127);
    return MakeDosStamp(unsigned(t.tm_mday), unsigned(t.tm_mon + 1), unsigned(year),
                        unsigned(t.tm_hour), unsigned(t.tm_min), unsigned(t.tm_sec / 2));
}

std::string control_info(const std::string& kludges) {
    std::unique_ptr<char, void (*)(void*)> ctrl(
        msglink::CopyToControlBuf(kludges.c_str(), nullptr, nullptr), std::free);
    // The kludge text is already in the form of control information, so it
    // serves as it is should the copy fail.
    return ctrl ? std::string(ctrl.get()) : kludges;
}

std::string routed_control_info(std::string_view ctrl, const Xmsg& h) {
    const NetAddress& o = h.orig_addr;
    const NetAddress& d = h.dest_addr;
    std::string out;
    char line[64];
    if (o.zone != 0 && d.zone != 0) {
        std::snprintf(line, sizeof line, "\x01INTL %u:%u/%u %u:%u/%u", unsigned(d.zone),
                      unsigned(d.net), unsigned(d.node), unsigned(o.zone), unsigned(o.net),
                      unsigned(o.node));
        out += line;
    }
    if (o.point != 0) out += "\x01" "FMPT " + std::to_string(o.point);
    if (d.point != 0) out += "\x01TOPT " + std::to_string(d.point);
    // The fields the message came with name the zones and points it had.
    for (std::size_t at = ctrl.find('\x01'); at != std::string_view::npos;) {
        const std::size_t next = ctrl.find('\x01', at + 1);
        const std::string_view field = ctrl.substr(at, next - at);
        const std::string_view name = field.substr(1, 4);
        if (name != "INTL" && name != "FMPT" && name != "TOPT") out += field;
        at = next;
    }
    return out;
}

void add_report(ReportBuffer& buffer, std::string_view line) {
    try {
        if (!buffer) {
            buffer = std::make_unique<std::string>();
            buffer->reserve(REPORT_SIZE);
        }
        buffer->append(line);
    } catch (const std::bad_alloc&) {
        Error(207, 0, {"Not enough memory (malloc: add_report)!"});
    }
}

void flush_report(const Config& config, Run& run, MsgArea* area) {
    const std::tm start = start_tm(run);
    ReportBuffer& buffer = run.report_buffer;
    int& num_report = run.num_report;
    const SysopRecord& sysop = config.sysop;
    if (!area) Error(205, 0, {"Cannot create report message"});

    Xmsg h;
    h.attributes = AttrPrivate | AttrLocal;
    set_field(h.from_name, PROGRAM_NAME);
    set_field(h.to_name, sysop.name);
    set_field(h.subject, num_report == 0 ? SUBJECT_FIRST : SUBJECT_CONTINUED);
    if (is_addr(sysop.addr)) {
        h.dest_addr = sysop.addr;
        h.orig_addr = config.address[static_cast<std::size_t>(findaka(config, sysop.addr))];
    } else {
        h.dest_addr = h.orig_addr = config.address[0];
    }
    h.written = h.arrived = dos_stamp(start);

    // A write of this report that failed before, in this run, may have left
    // it whole in the area (a *.MSG file is named before the close that
    // failed): found there, it is not written a second time.
    const bool landed = run.journal.report && write_landed(area, *run.journal.report);
    if (!landed) {
        const unsigned long serial = next_msgid_serial(run);
        char kludges[128];
        std::snprintf(kludges, sizeof kludges, "\x01MSGID: %s %lx\x01PID: %s",
                      addr_text(h.orig_addr).c_str(), serial, VERSION_TEXT);
        const std::string ctrl = routed_control_info(control_info(kludges), h);
        auto ctrl_len = static_cast<uint32_t>(ctrl.size() + 1);

        // Journaled, so that a stop between the message and the removal of the
        // pending text does not send the report twice.
        run.journal.report =
            JournalWrite{config.netmail_area.path, highest_uid(area), header_hash(h)};
        store_journal(run);
        // Opened after the journal names the area's highest message: a created
        // *.MSG message holds its number from here on.
        MsgPtr msg(area->operations->OpenMsg(area, OpenCreate, 0));
        if (!msg) Error(205, 0, {"Cannot create report message"});

        add_report(buffer, "\r---\r");
        // The text is stored with its NUL.
        auto len = static_cast<uint32_t>(buffer->size() + 1);
        int32_t written = area->operations->WriteMsg(msg.get(), 0, &h, buffer->c_str(), len, len,
                                                     ctrl_len, ctrl.c_str());
        if (written == 0) written = area->operations->CloseMsg(msg.release());
        if (written != 0) {
            buffer->resize(buffer->size() - 5);  // the end line goes on again next time
            message_failed("Cannot write the report message");
            Error(205, 0, {"Cannot create report message"});
        }
    }
    if (run.settings.extended_log) {
        // Every message line of the report begins with two blanks.
        int lines = buffer->compare(0, 2, "  ") == 0 ? 1 : 0;
        for (std::size_t at = buffer->find("\r  "); at != std::string::npos;
             at = buffer->find("\r  ", at + 1))
            ++lines;
        log_printf(4, ": %s Report (%s) %s to %s: %d msgs\n", PROGRAM_NAME,
                   config.netmail_area.path.c_str(), std::string(field(h.subject)).c_str(),
                   sysop.name.c_str(), lines);
    }
    // Counted once written: a report that failed is written again, whole,
    // under the same subject.
    ++num_report;
    buffer.reset();
    // The line of the message in hand went out only when it was appended:
    // the report an error exit writes goes out without the line whose
    // append failed, and the next run, meeting the message again, adds it.
    const uint64_t written_size = run.report_file_size;
    report_file_written(run);
    if (run.journal.message) {
        uint64_t& size = run.journal.message->report_size;
        size = size < written_size || size == REPORT_LINE_WRITTEN ? REPORT_LINE_WRITTEN : 0;
    }
    run.journal.report.reset();
    store_journal(run);
}

void flush_pending_report(const Config& config, Run& run) {
    if (run.report_buffer) flush_report(config, run, run.cached_area[0].area);
}

void report_step(const Config& config, Run& run, const ScannedMessage& m, const MatchResult& r) {
    if (!r.rule->report || is_own_report(config, m.header)) return;
    std::string text;
    // The text a stopped run left goes on under its last heading, as it
    // would have in that run.
    if (!run.last_report_area && !run.pending_report_tag.empty() &&
        run.pending_report_tag == m.area.tag)
        run.last_report_area = &m.area;
    if (run.last_report_area != &m.area) {
        text = report_heading(m.area.tag);
        run.last_report_area = &m.area;
    }
    text += report_line(m);
    // On disk first: a stop must not take the line with it (journal.h).
    append_report_file(run, text);
    add_report(run.report_buffer, text);
    if (run.report_buffer->size() > REPORT_FLUSH)
        flush_report(config, run, run.cached_area[0].area);
    ++run.counters.reported;
}
