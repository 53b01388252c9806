// Kill, Twit and Reply.
#include "scanner/killreply.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "config/config.h"
#include "scanner/journal.h"
#include "scanner/report.h"
#include "scanner/run.h"
#include "text/address.h"
#include "text/error.h"
#include "util/fd.h"

namespace {

// Writes all of `bytes`; false when the file takes less.
bool write_all(const Fd& fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = RetryOnEintr(
            [&] { return fd.env()->Write(fd.get(), bytes.data() + done, bytes.size() - done); });
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

void do_kill(Run& run, const ScannedMessage& m) {
    ++run.counters.killed;
    std::string from(field(m.header.from_name)), subject(field(m.header.subject));
    log_printf(4, ": %s Kill (%s) %s: %s\n", PROGRAM_NAME, m.area.tag.c_str(), from.c_str(),
               subject.c_str());
}

namespace {

// Where the message's line begins in a twit file of `size` bytes, and how
// much of it is there already. A stopped run that journaled `resumed` may
// have appended all of the line there, or a part of it when the stop or a
// full disk cut the write: that part is completed, so that no broken line
// stays. Anything else at that place is not our line (the file was
// shortened, or another program wrote there): the whole line is appended.
struct TwitPlace {
    uint64_t at = 0;
    std::size_t present = 0;
};

TwitPlace twit_place(Env* env, const std::string& file, uint64_t size,
                     std::optional<uint64_t> resumed, const std::string& line) {
    if (!resumed || *resumed > size) return {size, 0};
    const std::size_t want =
        static_cast<std::size_t>(std::min<uint64_t>(size - *resumed, line.size()));
    if (want == 0) return {*resumed, 0};
    std::string there(want, '\0');
    Fd fd = OpenForReading(env, file.c_str());
    if (!fd || ReadAt(fd, there.data(), want, static_cast<off_t>(*resumed)) != ssize_t(want) ||
        line.compare(0, want, there) != 0)
        return {size, 0};
    return {*resumed, want};
}

}  // namespace

void do_twit(Run& run, const ScannedMessage& m, const MatchResult& r,
             std::optional<uint64_t> resumed) {
    const FwdRule& rule = *r.rule;
    const Xmsg& h = m.header;
    ++run.counters.twit;
    const std::string file = rule.file.value_or("");

    char numbers[96];
    // The origin the rules matched on: echomail keeps it in the MSGID or the
    // Origin line, and its header's address is empty.
    std::snprintf(numbers, sizeof numbers, "\",\"%s\",\"%04ld\",\"", addr_text(r.origin).c_str(),
                  static_cast<long>(m.msgn));
    const std::string& pattern = rule.text ? *rule.text : rule.subj ? *rule.subj : std::string();
    // Fields are written as they are: quotes inside them are not escaped.
    std::string line = "\"" + m.area.tag + "\",\"" + std::string(field(h.from_name)) + numbers +
                       pattern + "\",\"" + std::string(field(h.subject)) + "\"\n";

    Fd fd = OpenFile(run.env, file.c_str(), O_WRONLY | O_APPEND | O_CREAT);
    const off_t size = fd ? FileSize(fd) : -1;
    if (size < 0) {
        const int err = errno;
        Error(0, 0, {"Cannot open `", file, "': ", OpenErrorText(err)});
        Error(206, 0, {"Error appending `", file, "'!"});
    }
    // The journal names where the line begins before it is written: the run
    // after a stop or a failed write finds it there, whole or in part.
    const TwitPlace place = twit_place(run.env, file, static_cast<uint64_t>(size), resumed, line);
    if (run.journal.message) {
        run.journal.message->twit_size = place.at;
        store_journal(run);
    }
    // One write, so that the line is never split by another writer; a line
    // that does not reach the file is as much a failure as a file that
    // cannot be opened.
    errno = EIO;
    bool written = write_all(fd, line.substr(place.present));
    if (fd.close() != 0) written = false;
    if (!written) {
        const int err = errno;
        Error(0, 0, {"Cannot write `", file, "': ", std::strerror(err)});
        Error(206, 0, {"Error appending `", file, "'!"});
    }
    if (run.settings.extended_log) {
        std::string from(field(h.from_name)), subject(field(h.subject));
        log_printf(4, ": %s Twit (%s -> %s) %s: %s\n", PROGRAM_NAME, m.area.tag.c_str(),
                   file.c_str(), from.c_str(), subject.c_str());
    }
}

void do_reply(const Config& config, Run& run, ScannedMessage& m, const MatchResult& r,
              ActionState& s) {
    const FwdRule& rule = *r.rule;
    Xmsg& h = m.header;
    const NetAddress& own = own_address(config, r);

    if (!m.text.empty()) {
        std::string_view text = c_text(m.text);
        std::optional<std::size_t> origin = r.origin_line;
        // Rule matching looks no further than a netmail message's MSGID.
        if (r.msgid && !m.area.echo) origin = find_origin_line(text);
        if (origin) {
            std::size_t star = *origin + (text.substr(*origin, 2) == "\r\n" ? 3 : 2);
            if (star < text.size()) m.text[star] = '!';
        }
        // A quoted Via kludge must not pass for one of the reply's own.
        static constexpr std::string_view via = "\x01Via ";
        std::string_view all(m.text.data(), m.text.size());
        for (std::size_t at = all.find(via); at != std::string_view::npos;
             at = all.find(via, at + 1))
            m.text[at] = '@';
    }

    std::string sender(field(h.from_name));
    h.dest_addr = r.origin;
    set_field(h.to_name, sender);
    set_field(h.from_name, rule.reply_name ? *rule.reply_name : config.sysop.name);
    h.orig_addr = is_addr(rule.reply_addr) ? rule.reply_addr : own;
    h.attributes = rule.new_attr != NEW_ATTR_NONE ? static_cast<uint32_t>(rule.new_attr)
                                                  : AttrPrivate | AttrLocal;
    if (rule.reply_subj) set_field(h.subject, *rule.reply_subj);
    h.written = h.arrived = dos_stamp(start_tm(run));
    // The reply is a message of its own: the date text of the scanned one
    // would date it back. Without one the stored date follows `written`.
    std::memset(h.date_text, 0, sizeof h.date_text);

    s.header_line = "\r * Reply generated by NALO at " + addr_text(own) + "\r\r";

    const unsigned long serial = next_msgid_serial(run);
    char msgid[64];
    std::snprintf(msgid, sizeof msgid, "\x01MSGID: %s %lx", addr_text(h.orig_addr).c_str(), serial);
    std::string kludges = msgid;
    if (r.msgid) {
        std::string_view id = *r.msgid;
        id.remove_prefix(std::min<std::size_t>(7, id.size()));
        // A line end inside the token would end the kludge block early.
        kludges += "\x01REPLY: ";
        kludges += id.substr(0, id.find_first_of("\r\n\x8d"));
    }
    kludges += "\x01PID: ";
    kludges += VERSION_TEXT;

    const std::string info = control_info(kludges);
    m.ctrl.assign(info.c_str(), info.c_str() + info.size() + 1);
    m.ctrl_len = static_cast<uint32_t>(m.ctrl.size());

    ++run.counters.replied;
    s.generated = true;
    log_printf(4, ": %s Reply (%s) %s\n", PROGRAM_NAME, addr_text(h.dest_addr).c_str(),
               std::string(field(h.subject)).c_str());
}
