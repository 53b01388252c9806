/*
 * Runs one fuzz input against a message base held in memory. RunBaseTarget loads the input's files
 * into a MemEnv, judges the state of the base, opens it and records its messages by UID. It may
 * then kill one message and write another, before it opens the base again and compares. The state
 * before the changes decides how much is demanded afterwards, and a broken demand aborts the
 * process through Require. The message API works on the MemEnv from one MsgSetEnv call to the
 * next, so the setting has to be taken back before that object goes away.
 */
#include "fuzz/area_driver.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "msgenv.h"

namespace fuzzarea {

const char kSubject[] = "Written by the fuzz target";
const std::string_view kText = "First line of the text.\rSecond line.\r";
// Write passes sizeof kCtrl, which counts the closing NUL. ReadMessage cuts at the first NUL, so
// IsWritten can compare with the plain string.
const char kCtrl[] = "\x01MSGID: 2:250/100 12345678\x01PID: fuzz";

namespace {

// The scanner leaves a message above 16 MB alone; a smaller bound keeps a
// run quick and still lies far above every input.
constexpr uint32_t kMaxRead = 1 << 20;

// Closes the message on every way out of ReadMessage. The result is dropped, as a reader has
// nothing to complete.
struct Closer {
    MsgArea* area;
    MsgHandle* msg;
    ~Closer() {
        if (msg) (void)area->operations->CloseMsg(msg);
    }
};

Xmsg Header() {
    Xmsg x;
    std::strcpy(x.from_name, "Fuzz Writer");
    std::strcpy(x.to_name, "Joe Sysop");
    std::strcpy(x.subject, kSubject);
    std::strcpy(x.date_text, "15 Dec 26  21:04:10");
    x.orig_addr = {2, 250, 100, 0};
    x.dest_addr = {2, 250, 200, 0};
    x.attributes = AttrLocal | AttrPrivate;
    return x;
}

}  // namespace

// Aborts so that the fuzzer records the input as a crash. Unlike assert, it also works in a build
// with NDEBUG.
void Require(bool ok, const std::string& what) {
    if (ok) return;
    std::fprintf(stderr, "area check failed: %s\n", what.c_str());
    std::abort();
}

// A message that cannot be opened or read comes back with readable as Stored sets it by default;
// that is a result to compare, not an error.
Stored ReadMessage(MsgArea* area, uint32_t n, bool chunked) {
    const MsgOps* ops = area->operations;
    Stored s;
    MsgHandle* m = ops->OpenMsg(area, OpenReadWrite, int32_t(n));
    // A message that does not open for writing may still open for reading.
    if (!m) m = ops->OpenMsg(area, OpenRead, int32_t(n));
    if (!m) return s;
    Closer closer{area, m};
    const uint32_t text_len = ops->GetTextLen(m);
    uint32_t ctrl_len = ops->GetCtrlLen(m);
    // An all-ones control length is taken for no control text; left alone, it would make the
    // message too big. A text length like that does count as too big.
    if (ctrl_len == 0xFFFFFFFF) ctrl_len = 0;
    if (text_len > kMaxRead || ctrl_len > kMaxRead) {
        s.readable = true;
        s.too_big = true;
        return s;
    }
    // The extra byte keeps both vectors from being empty.
    std::vector<char> text(text_len + 1), ctrl(ctrl_len + 1);
    Xmsg x;
    int32_t got = ops->ReadMsg(m, &x, 0, text_len, text_len ? text.data() : nullptr, ctrl_len,
                               ctrl_len ? ctrl.data() : nullptr);
    if (got < 0) return s;
    // Must come before the text is copied: a larger count would make assign read past the buffer.
    Require(uint32_t(got) <= text_len, "a read gave more text than it was asked for");
    s.readable = true;
    // A damaged base may fill a field without a NUL, so the length is bounded by the size of the
    // field.
    s.from.assign(x.from_name, strnlen(x.from_name, sizeof x.from_name));
    s.to.assign(x.to_name, strnlen(x.to_name, sizeof x.to_name));
    s.subject.assign(x.subject, strnlen(x.subject, sizeof x.subject));
    s.attributes = x.attributes;
    s.text.assign(text.data(), size_t(got));
    if (ctrl_len) s.ctrl.assign(ctrl.data(), strnlen(ctrl.data(), ctrl_len));

    if (chunked && got > 0) {
        // The same text again, a few bytes at a time from where the last
        // piece ended.
        std::string again;
        char piece[7];
        // Goes on by what was returned, not by what was asked for. A text of 20 bytes is read at
        // 0, 7 and 14, the last piece giving 6. An early end leaves the loop, and the comparison
        // below then fails.
        for (uint32_t at = 0; at < uint32_t(got);) {
            int32_t n_got = ops->ReadMsg(m, nullptr, at, sizeof piece, piece, 0, nullptr);
            if (n_got <= 0) break;
            again.append(piece, size_t(n_got));
            at += uint32_t(n_got);
        }
        Require(again == s.text, "the text read in pieces differs from the text read whole");
    }
    return s;
}

// For a Squish base the numbers run from 1 without gaps, so the first one without a UID ends the
// list. Other bases may have gaps; there the candidates are used, sorted and without duplicates.
std::vector<uint32_t> Numbers(MsgArea* area, bool squish, const std::vector<uint32_t>& candidates) {
    std::vector<uint32_t> out;
    if (!squish) {
        out = candidates;
        std::sort(out.begin(), out.end());
        out.erase(std::unique(out.begin(), out.end()), out.end());
        return out;
    }
    // A damaged header may promise billions of messages; the index ends
    // the walk, as in the scanner.
    const uint32_t high = std::min<uint32_t>(area->highest_message, 4096);
    for (uint32_t n = 1; n <= high; ++n) {
        if (area->operations->MsgnToUid(area, n) == 0) break;
        out.push_back(n);
    }
    return out;
}

bool Write(MsgArea* area, WriteKind kind, uint32_t n) {
    const MsgOps* ops = area->operations;
    const Xmsg x = Header();
    const auto len = uint32_t(kText.size());
    const auto clen = uint32_t(sizeof kCtrl);
    // Rewrites the header alone: it is read, marked as read and written back with null text and
    // zero lengths.
    if (kind == WriteKind::Header) {
        MsgHandle* m = ops->OpenMsg(area, OpenReadWrite, int32_t(n));
        if (!m) return false;
        Xmsg h;
        bool ok = ops->ReadMsg(m, &h, 0, 0, nullptr, 0, nullptr) >= 0;
        h.attributes |= AttrRead;
        ok = ok && ops->WriteMsg(m, 0, &h, nullptr, 0, 0, 0, nullptr) == 0;
        // The close stands first so that it also runs when the read or the write failed.
        return ops->CloseMsg(m) == 0 && ok;
    }
    MsgHandle* m = ops->OpenMsg(area, OpenCreate, kind == WriteKind::Replace ? int32_t(n) : 0);
    if (!m) return false;
    bool ok;
    if (kind == WriteKind::NewInParts) {
        // The text has 37 bytes, so the parts are 18 and 19. The first call carries the header,
        // the control text and the full length; the second appends the rest.
        const uint32_t half = len / 2;
        ok = ops->WriteMsg(m, 0, &x, kText.data(), half, len, clen, kCtrl) == 0 &&
             ops->WriteMsg(m, 1, nullptr, kText.data() + half, len - half, len, 0, nullptr) == 0;
    } else {
        ok = ops->WriteMsg(m, 0, &x, kText.data(), len, len, clen, kCtrl) == 0;
    }
    return ops->CloseMsg(m) == 0 && ok;
}

std::string Describe(const Stored& s) {
    if (!s.readable) return "(not readable)";
    if (s.too_big) return "(too big to read)";
    auto quoted = [](const std::string& t) {
        std::string q = "\"";
        // The unsigned type keeps bytes from 0x80 up from turning negative in the test and in the
        // format. A carriage return comes out as \x0D.
        for (unsigned char c : t) {
            char hex[8];
            std::snprintf(hex, sizeof hex, c < 0x20 || c >= 0x7F ? "\\x%02X" : "%c", c);
            q += hex;
        }
        return q + "\"";
    };
    return "from " + quoted(s.from) + " to " + quoted(s.to) + " subject " + quoted(s.subject) +
           " attributes " + std::to_string(s.attributes) + " ctrl " + quoted(s.ctrl) + " text " +
           quoted(s.text);
}

// The date, the addresses and the attributes are not compared.
bool IsWritten(const Stored& s) {
    return s.readable && s.subject == kSubject && s.text == kText && s.ctrl == kCtrl &&
           s.from == "Fuzz Writer" && s.to == "Joe Sysop";
}

void OpenApi() {
    MsgApiSettings settings{0, 2, 0};
    (void)MsgOpenApi(&settings);
}

fuzzin::Input LoadArea(MemEnv& env, const char* dir, const uint8_t* data, std::size_t size) {
    fuzzin::Input in = fuzzin::Split({reinterpret_cast<const char*>(data), size});
    env.SetFileSizeLimit(8 << 20);
    env.MakeDirs(dir);
    for (const fuzzin::NamedFile& f : in.files)
        if (fuzzin::PlainName(f.name)) env.PutFile(std::string(dir) + "/" + f.name, f.bytes);
    return in;
}

std::vector<uint8_t> BaseFile(const MemEnv& env, const char* base, const char* ext) {
    // A missing file and an empty one give the same empty result.
    std::string s = env.GetFile(std::string(base) + ext).value_or("");
    return {s.begin(), s.end()};
}

namespace {

std::string Joined(const std::vector<std::string>& findings) {
    std::string all;
    for (const std::string& f : findings) all += "\n  " + f;
    return all;
}

// The messages by UID, which stays with a message when a kill moves the
// numbers behind it down.
std::map<uint32_t, Stored> ReadAll(const BaseTarget& t, MsgArea* area, bool chunked) {
    std::map<uint32_t, Stored> all;
    // Numbers that share a UID share one entry, and the last one read stays.
    for (uint32_t n : t.numbers(area))
        all[area->operations->MsgnToUid(area, n)] = ReadMessage(area, n, chunked);
    return all;
}

// Turns any byte into a number from the list: 7 with three messages gives index 1. With an empty
// list the answer is 1, so the calls are tried on a message that is not there.
uint32_t Pick(const BaseTarget& t, MsgArea* area, uint8_t selector) {
    std::vector<uint32_t> numbers = t.numbers(area);
    return numbers.empty() ? 1 : numbers[selector % numbers.size()];
}

}  // namespace

int RunBaseTarget(const BaseTarget& t, const uint8_t* data, std::size_t size) {
    MemEnv env;
    const fuzzin::Input in = LoadArea(env, t.dir, data, size);
    // A base is sound when the strict layout check finds nothing. One that passes just the
    // AfterStop check counts as stopped, and the messages involved in that are left out of the
    // comparison below.
    const bool sound = t.has_base(env) && t.layout(env, layout::Mode::Strict).empty();
    const bool stopped =
        !sound && t.has_base(env) && t.layout(env, layout::Mode::AfterStop).empty();
    const std::set<uint32_t> involved = stopped ? t.involved(env) : std::set<uint32_t>();
    MsgSetEnv(&env);

    // Bit 1 locks the base, 2 reads in pieces, 4 and 8 choose the kind of write, 16 leaves out the
    // kill, 32 the write, and 64 lets the open create a base. With 77 the base is locked, the kind
    // is 3, and both changes are made.
    const uint8_t flags = in.option(0);
    const bool lock = flags & 1, chunked = flags & 2;
    const auto kind = static_cast<WriteKind>((flags >> 2) & 3);
    const uint16_t mode = (flags & 64) ? AreaCreateIfMissing : AreaOpenExisting;

    MsgArea* area = MsgOpenArea(t.base, mode, t.type);
    // A base that is not sound may be refused, which ends the run without a finding.
    Require(area || !sound, "a sound base does not open");
    if (!area) {
        MsgSetEnv(nullptr);
        return 0;
    }
    if (lock) (void)area->operations->Lock(area);
    const uint32_t count_before = area->message_count;
    const std::map<uint32_t, Stored> before = ReadAll(t, area, chunked);

    uint32_t killed_uid = 0;
    if (!(flags & 16)) {
        const uint32_t k = Pick(t, area, in.option(1));
        // Taken before the kill, since afterwards the number may belong to another message. A UID
        // of 0 is replaced below, because killed_uid 0 means that nothing was killed.
        const uint32_t uid = area->operations->MsgnToUid(area, k);
        if (area->operations->KillMsg(area, k) == 0) killed_uid = uid ? uid : 0xFFFFFFFF;
    }
    uint32_t target_uid = 0;  // of the message replaced or rewritten
    bool wrote = false;
    if (!(flags & 32)) {
        uint32_t target = 0;
        if (kind == WriteKind::Replace || kind == WriteKind::Header) {
            // The numbers are listed afresh here, so the target is chosen from what the kill has
            // left.
            target = Pick(t, area, in.option(2));
            target_uid = area->operations->MsgnToUid(area, target);
        }
        wrote = Write(area, kind, target);
    }
    Require(area->open_messages == 0, "a message handle left open");
    if (lock) (void)area->operations->Unlock(area);
    (void)area->operations->CloseArea(area);

    // Holds even when the kill or the write reported a failure: a refused change must not damage
    // the base either.
    if (sound) {
        std::vector<std::string> findings = t.layout(env, layout::Mode::Strict);
        Require(findings.empty(),
                "a sound base fails the layout check afterwards:" + Joined(findings));
    }

    // Whatever the base held, a change of ours never leaves it unopenable.
    area = MsgOpenArea(t.base, AreaOpenExisting, t.type);
    Require(area != nullptr, "the base does not open again");
    // For a base that was neither sound nor stopped, opening again is the whole demand; its
    // messages are not compared.
    if (!(sound || stopped)) {
        (void)area->operations->CloseArea(area);
    } else {
        const uint32_t count_after = area->message_count;
        const std::map<uint32_t, Stored> after = ReadAll(t, area, false);
        (void)area->operations->CloseArea(area);

        for (const auto& [uid, was] : before) {
            // When there was no kill or no target, that UID is 0, so an entry under UID 0 is not
            // compared.
            if (uid == killed_uid || uid == target_uid || involved.count(uid)) continue;
            auto now = after.find(uid);
            Require(now != after.end() && now->second == was,
                    "message " + std::to_string(uid) +
                        " changed though nothing was done to it:\n  was " + Describe(was) +
                        "\n  now " +
                        (now == after.end() ? std::string("(gone)") : Describe(now->second)));
        }
        if (killed_uid) Require(!after.count(killed_uid), "a message reported killed is there");
        const bool added = wrote && (kind == WriteKind::New || kind == WriteKind::NewInParts);
        // A replaced or rewritten message leaves the count alone. With 5 messages, one killed and
        // one added, 5 must remain. A stopped base is exempt from this check.
        Require(stopped || count_after == count_before - (killed_uid ? 1 : 0) + (added ? 1 : 0),
                "message count " + std::to_string(count_after) + " after " +
                    std::to_string(count_before));
        if (wrote) {
            bool found = false;
            if (kind == WriteKind::Header) {
                // The rewritten header must show the read mark, with the text and the subject as
                // they were.
                auto was = before.find(target_uid), now = after.find(target_uid);
                found = was != before.end() && now != after.end() && now->second.readable &&
                        (now->second.attributes & AttrRead) &&
                        now->second.text == was->second.text &&
                        now->second.subject == was->second.subject;
            } else {
                // The new message is looked for under a UID not seen before or under that of the
                // target, so a replacement may keep its UID or get a new one.
                for (const auto& [uid, s] : after)
                    found = found || ((!before.count(uid) || uid == target_uid) && IsWritten(s));
            }
            Require(found,
                    "the message written does not read back as written; message " +
                        std::to_string(target_uid) + " reads " +
                        (after.count(target_uid) ? Describe(after.at(target_uid)) : "(none)"));
        }
    }
    MsgSetEnv(nullptr);
    // Checked after the area is closed, when no file of the base should be open any more.
    Require(env.open_descriptors() == 0, "descriptors left open");
    return 0;
}

}  // namespace fuzzarea
