// A Squish base (msgapi's Squish back end) made of any bytes, in memory.
//
// Input (see fuzz_input.h): options, then the files beside the base, whose
// name is "area" ("area.sqd", "area.sqi"; others may stand beside them).
// Option bytes:
//   0  bit 0 lock the area first; bit 1 read every text again in pieces;
//      bits 2-3 the write (WriteKind); bit 4 no kill; bit 5 no write;
//      bit 6 open with AreaCreateIfMissing
//   1  which message to kill, 2 which to replace or rewrite
// The base is opened, every message read, one killed, one written, the
// base closed and opened again: whatever the base held, a base that opened
// before must open afterwards. When the input base passed the layout check
// (testsupport/layout_check.h) the base must pass it afterwards as well, a
// message the library killed must be gone, one it wrote must read back as
// written, and every other message must read as it did before. A base that
// passed only the check of what a stop may leave is held to the last three
// promises, apart from the messages whose frames its unfinished change
// names: a change of ours completes that change first.
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fuzz/area_driver.h"
#include "fuzz/fuzz_input.h"
#include "msgapi.h"
#include "msgenv.h"
#include "testsupport/layout_check.h"
#include "util/mem_env.h"

using namespace fuzzarea;

namespace {

constexpr char kDir[] = "mail";
constexpr char kBase[] = "mail/area";

std::vector<uint8_t> Bytes(const MemEnv& env, const char* ext) {
    std::string s = env.GetFile(std::string(kBase) + ext).value_or("");
    return {s.begin(), s.end()};
}

bool HasBase(const MemEnv& env) {
    return env.GetFile(std::string(kBase) + ".sqd") && env.GetFile(std::string(kBase) + ".sqi");
}

std::vector<std::string> Layout(const MemEnv& env, layout::Mode mode) {
    return layout::CheckSquishBytes(Bytes(env, ".sqd"), Bytes(env, ".sqi"), mode);
}

std::string Joined(const std::vector<std::string>& findings) {
    std::string all;
    for (const std::string& f : findings) all += "\n  " + f;
    return all;
}

// The messages by UID, which stays with a message when a kill moves the
// numbers behind it down.
std::map<uint32_t, Stored> ReadAll(MsgArea* area, bool chunked) {
    std::map<uint32_t, Stored> all;
    for (uint32_t n : Numbers(area, true, {}))
        all[area->operations->MsgnToUid(area, n)] = ReadMessage(area, n, chunked);
    return all;
}

uint32_t Le32(const std::vector<uint8_t>& b, std::size_t at) {
    return at + 4 > b.size() ? 0
                             : uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 |
                                   uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

// The UIDs of the messages whose frames the record of an unfinished change
// names (api_sq.h): the record stands behind the count, or a kill's in the
// last counted slot.
std::set<uint32_t> Involved(const MemEnv& env) {
    const std::vector<uint8_t> d = Bytes(env, ".sqd"), i = Bytes(env, ".sqi");
    const uint32_t count = Le32(d, 4);
    std::set<uint32_t> frames;
    for (uint64_t slot : {uint64_t(count) - 1, uint64_t(count)}) {
        const std::size_t at = std::size_t(slot) * 12;
        frames.insert(Le32(i, at));
        frames.insert(Le32(i, at + 8));
    }
    std::set<uint32_t> uids;
    for (uint32_t k = 0; k < count && std::size_t(k) * 12 + 12 <= i.size(); ++k)
        if (frames.count(Le32(i, k * 12))) uids.insert(Le32(i, k * 12 + 4));
    return uids;
}

uint32_t Pick(MsgArea* area, uint8_t selector) {
    std::vector<uint32_t> numbers = Numbers(area, true, {});
    return numbers.empty() ? 1 : numbers[selector % numbers.size()];
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzarea::OpenApi();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    MemEnv env;
    const fuzzin::Input in = fuzzarea::LoadArea(env, kDir, data, size);
    const bool sound = HasBase(env) && Layout(env, layout::Mode::Strict).empty();
    const bool stopped = !sound && HasBase(env) && Layout(env, layout::Mode::AfterStop).empty();
    const std::set<uint32_t> involved = stopped ? Involved(env) : std::set<uint32_t>();
    MsgSetEnv(&env);

    const uint8_t flags = in.option(0);
    const bool lock = flags & 1, chunked = flags & 2;
    const auto kind = static_cast<WriteKind>((flags >> 2) & 3);
    const uint16_t mode = (flags & 64) ? AreaCreateIfMissing : AreaOpenExisting;

    MsgArea* area = MsgOpenArea(kBase, mode, TypeSquish | TypeEcho);
    Require(area || !sound, "a sound base does not open");
    if (!area) {
        MsgSetEnv(nullptr);
        return 0;
    }
    if (lock) (void)area->operations->Lock(area);
    const uint32_t count_before = area->message_count;
    const std::map<uint32_t, Stored> before = ReadAll(area, chunked);

    uint32_t killed_uid = 0;
    if (!(flags & 16)) {
        const uint32_t k = Pick(area, in.option(1));
        const uint32_t uid = area->operations->MsgnToUid(area, k);
        if (area->operations->KillMsg(area, k) == 0) killed_uid = uid ? uid : 0xFFFFFFFF;
    }
    uint32_t target_uid = 0;  // of the message replaced or rewritten
    bool wrote = false;
    if (!(flags & 32)) {
        uint32_t target = 0;
        if (kind == WriteKind::Replace || kind == WriteKind::Header) {
            target = Pick(area, in.option(2));
            target_uid = area->operations->MsgnToUid(area, target);
        }
        wrote = Write(area, kind, target);
    }
    Require(area->open_messages == 0, "a message handle left open");
    if (lock) (void)area->operations->Unlock(area);
    (void)area->operations->CloseArea(area);

    if (sound) {
        std::vector<std::string> findings = Layout(env, layout::Mode::Strict);
        Require(findings.empty(),
                "a sound base fails the layout check afterwards:" + Joined(findings));
    }

    // Whatever the base held, a change of ours never leaves it unopenable.
    area = MsgOpenArea(kBase, AreaOpenExisting, TypeSquish | TypeEcho);
    Require(area != nullptr, "the base does not open again");
    if (!(sound || stopped)) {
        (void)area->operations->CloseArea(area);
    } else {
        const uint32_t count_after = area->message_count;
        const std::map<uint32_t, Stored> after = ReadAll(area, false);
        (void)area->operations->CloseArea(area);

        for (const auto& [uid, was] : before) {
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
        Require(stopped || count_after == count_before - (killed_uid ? 1 : 0) + (added ? 1 : 0),
                "message count " + std::to_string(count_after) + " after " +
                    std::to_string(count_before));
        if (wrote) {
            bool found = false;
            if (kind == WriteKind::Header) {
                auto was = before.find(target_uid), now = after.find(target_uid);
                found = was != before.end() && now != after.end() && now->second.readable &&
                        (now->second.attributes & AttrRead) &&
                        now->second.text == was->second.text &&
                        now->second.subject == was->second.subject;
            } else {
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
    Require(env.open_descriptors() == 0, "descriptors left open");
    return 0;
}
