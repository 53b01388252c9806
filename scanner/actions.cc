// The handling of every message read: matching, the action of the matched
// rule, the report step, the writing of the generated message and the
// disposal of the scanned one.
#include "scanner/actions.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "config/config.h"
#include "scanner/cache.h"
#include "scanner/forward.h"
#include "scanner/journal.h"
#include "scanner/killreply.h"
#include "scanner/lastread.h"
#include "scanner/match.h"
#include "scanner/msglink.h"
#include "scanner/report.h"
#include "scanner/run.h"
#include "scanner/via.h"
#include "text/error.h"
#include "util/fd.h"

namespace {

// The bytes of the rule's File, read whole. A message text cannot hold more
// than 32-bit lengths count, so a larger file counts as memory running out.
std::vector<char> read_file(Env* env, const std::string& name) {
    Fd fd = OpenForReading(env, name.c_str());
    if (!fd) {
        const int err = errno;
        Error(206, 0, {"Error opening `", name, "'! (", open_failure(name, err), ")"});
    }
    constexpr std::size_t limit = 0x7FFFFFFF;
    std::vector<char> bytes;
    bool too_large = false;
    try {
        const off_t size = FileSize(fd);
        if (size > 0 && static_cast<std::size_t>(size) <= limit)
            bytes.reserve(static_cast<std::size_t>(size));
        char buf[65536];
        for (;;) {
            ssize_t n = RetryOnEintr([&] { return fd.env()->Read(fd.get(), buf, sizeof buf); });
            if (n <= 0) break;
            if (bytes.size() + static_cast<std::size_t>(n) > limit) {
                too_large = true;
                break;
            }
            bytes.insert(bytes.end(), buf, buf + n);
        }
    } catch (const std::bad_alloc&) {
        too_large = true;
    }
    if (too_large) Error(207, 0, {"Not enough memory (malloc: main.1)!"});
    return bytes;
}

// Forwarded copies go into the rule's DestArea, else the primary netmail
// area; replies and readdressed copies into the scanned area.
MsgArea* target_area(Run& run, const ScannedMessage& m, const FwdRule& rule) {
    if (rule.function != FwdForward) return m.msgarea;
    if (!rule.dest) return run.cached_area[0].area;
    const Area& dest = *rule.dest;
    MsgArea* area = OpenCachedArea(run, dest.path, AreaCreateIfMissing, area_type(dest), false);
    if (!area)
        Error(205, 0,
              {"Can't open destination area ", dest.tag, " `", dest.path, "'!", OpenFailureNote()});
    return area;
}

// Whether the area target_area opens is an echo or local area.
bool target_is_echo(const ScannedMessage& m, const FwdRule& rule) {
    if (rule.function != FwdForward) return m.area.echo;
    return rule.dest && rule.dest->echo;
}

// The path of the area target_area opens.
const std::string& target_path(const Config& config, const ScannedMessage& m, const FwdRule& rule) {
    if (rule.function != FwdForward) return m.area.path;
    return rule.dest ? rule.dest->path : config.netmail_area.path;
}

}  // namespace

void process_message(const Config& config, Run& run, ScannedMessage& m) {
    MatchResult r;
    if (!run.rule_lists)
        run.rule_lists = std::make_shared<const RuleLists>(make_rule_lists(config));
    const FwdRule* rule = match_rules(config, m, r, *run.rule_lists);
    // The actions carry or edit the text: one that cannot be read leaves
    // the message alone, as an unreadable header does.
    if (!rule || !read_text(m)) return;
    m.acted = true;
    // A copy of a message that cannot be killed would leave the mail twice.
    if (m.read_only && rule->kill) {
        Error(0, 0,
              {"Cannot kill message ", std::to_string(m.msgn), " in ", m.area.tag, ": `",
               sdm_message_name(m.area.path, m.msgn), "' is read-only; left alone"});
        return;
    }
    // Another program may have killed or changed it since it was read.
    if (!still_as_read(run, m)) return;
    const uint64_t source_hash = header_hash(m.header);  // before the action edits it

    r.aka = findaka(config, r.origin);
    if (m.area.echo && r.origin_line) cut_echo_text(m, *r.origin_line);
    if (!rule->with_text) m.text_len = 0;

    ActionState s;
    switch (rule->function) {
        case FwdForward:
            do_forward(config, run, m, r, s);
            break;
        case FwdReaddress:
            do_readdress(config, run, m, r, s);
            break;
        case FwdKill:
            do_kill(run, m);
            break;
        case FwdReply:
            do_reply(config, run, m, r, s);
            break;
        case FwdTwit:
            break;  // below, once the journal holds the message
        case FwdNotify:
            break;  // no action of its own: the report step enters it
    }
    // The report line, the Twit line and the generated message are
    // journaled before they are written: after a stop, the next run meets
    // this message again (its position is stored once it is done) and must
    // not write any of them a second time.
    MsgArea* target = s.generated ? target_area(run, m, *rule) : nullptr;
    const Resumed done = resumed_work(run, m, source_hash, target);
    const bool twit = rule->function == FwdTwit;
    if (rule->report || s.generated || twit) {
        JournalMessage step{m.area.path,          m.uid,        source_hash,
                            run.report_file_size, std::nullopt, std::nullopt};
        // What the stopped run did stays recorded as it did it: a record of
        // this run's figures would tell a second stop that it is undone.
        if (done.report_line) step.report_size = done.record->report_size;
        if (done.generated)
            step.generated = done.record->generated;
        else if (target)
            step.generated = JournalWrite{target_path(config, m, *rule), highest_uid(target),
                                          header_hash(m.header)};
        run.journal.message = step;
        // A Twit stores it with the twit file's size.
        if (twit)
            do_twit(run, m, r, done.record ? done.record->twit_size : std::nullopt);
        else
            store_journal(run);
    }
    if (done.report_line)
        ++run.counters.reported;  // the line waits in the pending report
    else
        report_step(config, run, m, r);
    if (done.generated) s.generated = false;  // the stopped run wrote it
    write_generated(run, m, r, s);
    dispose(run, m, r, s);
}

void write_generated(Run& run, ScannedMessage& m, const MatchResult& r, const ActionState& s) {
    Xmsg& h = m.header;
    h.reply_to = 0;
    std::fill(std::begin(h.replies), std::end(h.replies), 0u);
    if (!s.generated) return;

    const FwdRule& rule = *r.rule;
    MsgArea* area = target_area(run, m, rule);
    // The rule's file is read before the message is created, so that a file
    // that cannot be read leaves no empty message behind.
    std::vector<char> file_bytes;
    if (rule.file) file_bytes = read_file(run.env, *rule.file);

    const MsgOps* ops = area ? area->operations : nullptr;
    // Closed also when an error ends the run, so that its area can be closed.
    MsgPtr msg(ops ? ops->OpenMsg(area, OpenCreate, 0) : nullptr);
    if (!msg) Error(205, 0, {"Cannot create message"});

    // Neither the text nor the control information is read past its buffer.
    uint32_t carried = std::min<uint32_t>(m.text_len, static_cast<uint32_t>(m.text.size()));
    uint32_t ctrl_len = std::min<uint32_t>(m.ctrl_len, static_cast<uint32_t>(m.ctrl.size()));
    const char* ctrl = ctrl_len ? m.ctrl.data() : nullptr;
    // Netmail is routed by its zone and point kludges, made here for every
    // format: a Squish base stores them as they are given.
    std::string routed;
    if (!target_is_echo(m, rule)) {
        routed = routed_control_info(
            std::string_view(ctrl ? ctrl : "", ctrl ? strnlen(ctrl, ctrl_len) : 0), h);
        ctrl = routed.empty() ? nullptr : routed.c_str();
        ctrl_len = routed.empty() ? 0 : static_cast<uint32_t>(routed.size() + 1);
    }

    // The message opens with the rule's file or else the action's header line.
    // It is written whole in one call, so that the copy is on disk complete
    // or not at all: a stop between two writes would leave a copy cut short.
    std::vector<char> bytes;
    if (rule.file)
        bytes = std::move(file_bytes);
    else
        bytes.assign(s.header_line.begin(), s.header_line.end());
    if (rule.with_text && carried) {
        try {
            bytes.insert(bytes.end(), m.text.data(), m.text.data() + carried);
        } catch (const std::bad_alloc&) {
            Error(207, 0, {"Not enough memory (malloc: main.1)!"});
        }
    }
    auto n = static_cast<uint32_t>(bytes.size());
    int32_t written = ops->WriteMsg(msg.get(), 0, &h, bytes.data(), n, n, ctrl_len, ctrl);
    if (written == 0) written = ops->CloseMsg(msg.release());
    // A copy that did not reach the disk (disk full, file too large) ends the
    // run before the disposal, which would kill the only whole copy left.
    if (written != 0) {
        message_failed("Cannot write the new message");
        Error(205, 0, {"Cannot create message"});
    }
}

namespace {

// Whether the last change of a scanned message failed because another
// program removed or changed it meanwhile: then nothing was touched.
bool taken_meanwhile() {
    const uint16_t code = msglink::MsgGetError();
    return code == ErrNoEntry || code == ErrChanged;
}

const char* meanwhile_text() {
    return msglink::MsgGetError() == ErrChanged ? "another program changed it meanwhile"
                                                : "another program removed it meanwhile";
}

}  // namespace

void dispose(Run& run, ScannedMessage& m, const MatchResult& r, const ActionState& s) {
    const FwdRule& rule = *r.rule;
    if (rule.kill && !s.keep) {
        // Its copy is on disk already; a kill that failed leaves the message
        // in place, and the run must not count it done. One that found the
        // message changed or gone touched nothing: the run goes on.
        if (kill_scanned(run, m) != 0) {
            if (taken_meanwhile())
                Error(0, 0,
                      {"Cannot kill message ", std::to_string(m.msgn), " in ", m.area.tag, ": ",
                       meanwhile_text(), "; left alone"});
            else
                Error(205, 0,
                      {"Cannot kill message ", std::to_string(m.msgn), " in ", m.area.tag, ": ",
                       failure_reason()});
        }
    } else if (rule.mark_received && m.read_only) {
        Error(0, 0,
              {"Cannot mark message ", std::to_string(m.msgn), " in ", m.area.tag, " received: `",
               sdm_message_name(m.area.path, m.msgn), "' is read-only"});
    } else if (rule.mark_received && m.msg) {
        // The header as read with the Read bit: the action edited m.header for
        // its copy, and none of that (addresses, reply links) is the
        // scanned message's.
        Xmsg h = m.read_header;
        h.attributes |= AttrRead;
        if (m.msgarea->operations->WriteMsg(m.msg.get(), 0, &h, nullptr, 0, 0, 0, nullptr) != 0) {
            if (taken_meanwhile())
                Error(0, 0,
                      {"Cannot mark message ", std::to_string(m.msgn), " in ", m.area.tag,
                       " received: ", meanwhile_text(), "; left alone"});
            else
                Error(205, 0,
                      {"Cannot mark message ", std::to_string(m.msgn), " in ", m.area.tag,
                       " received: ", failure_reason()});
        }
    }
}

std::string failure_reason() {
    const int err = errno;
    const uint16_t code = msglink::MsgGetError();
    if (code == ErrNoMemory) return "out of memory";
    if (code == ErrBadFile || code == ErrBadLink) return "the message base is damaged";
    if (code == ErrLocked) return "another program kept the message base locked";
    return err != 0 ? std::strerror(err) : "the message base refused it";
}

void message_failed(const std::string& what) {
    const std::string why = failure_reason();
    Error(0, 0, {what, ": ", why});
}
