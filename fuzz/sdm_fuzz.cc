// A *.MSG area (msgapi's *.MSG back end) made of any files, in memory.
//
// Input (see fuzz_input.h): options, then the files of the area directory.
// Option bytes:
//   0  bit 0 echo area; bit 1 read every text again in pieces; bits 2-3 the
//      write (WriteKind); bit 4 no kill; bit 5 no write
//   1  which message to kill, 2 which to replace or rewrite (an index into
//      the numbers found)
// The area is opened, every message read, one killed, one written, the
// area closed and opened again. Then: a message the library killed is gone,
// one it wrote reads back as written, and every other message reads as it
// did before.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "api_sdm.h"
#include "fuzz/area_driver.h"
#include "fuzz/fuzz_input.h"
#include "msgapi.h"
#include "msgenv.h"
#include "util/mem_env.h"

using namespace fuzzarea;

namespace {

constexpr char kDir[] = "area";

// Every number a file name in the directory stands for (its leading digits,
// as the area reads them), and the first few numbers besides.
std::vector<uint32_t> Candidates(const MemEnv& env, uint32_t high) {
    std::vector<uint32_t> out;
    for (const auto& [path, bytes] : env.Files(kDir)) {
        std::string name = path.substr(sizeof kDir);
        uint32_t n = 0;
        for (char c : name) {
            if (c < '0' || c > '9') break;
            n = (n * 10 + uint32_t(c - '0')) & 0xFFFF;
        }
        if (n) out.push_back(n);
    }
    for (uint32_t n = 1; n <= 4; ++n) out.push_back(n);
    if (high) out.push_back(high);
    return out;
}

std::map<uint32_t, Stored> ReadAll(MsgArea* area, const MemEnv& env, bool chunked) {
    std::map<uint32_t, Stored> all;
    for (uint32_t n : Numbers(area, false, Candidates(env, area->highest_message)))
        all[n] = ReadMessage(area, n, chunked);
    return all;
}

// One of the messages that read, or of all numbers when none did.
uint32_t Pick(const std::map<uint32_t, Stored>& all, uint8_t selector) {
    std::vector<uint32_t> readable, every;
    for (const auto& [n, s] : all) {
        every.push_back(n);
        if (s.readable) readable.push_back(n);
    }
    const std::vector<uint32_t>& from = readable.empty() ? every : readable;
    return from.empty() ? 1 : from[selector % from.size()];
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzarea::OpenApi();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    MemEnv env;
    const fuzzin::Input in = fuzzarea::LoadArea(env, kDir, data, size);
    const std::map<std::string, std::string> input_files = env.Files(kDir);
    MsgSetEnv(&env);

    const uint8_t flags = in.option(0);
    const uint16_t type = TypeSdm | ((flags & 1) ? TypeEcho : 0);
    const bool chunked = flags & 2;
    const auto kind = static_cast<WriteKind>((flags >> 2) & 3);

    MsgArea* area = MsgOpenArea(kDir, AreaOpenExisting, type);
    if (!area) {
        MsgSetEnv(nullptr);
        return 0;
    }
    const std::map<uint32_t, Stored> before = ReadAll(area, env, chunked);

    uint32_t killed = 0;
    if (!(flags & 16)) {
        const uint32_t k = Pick(before, in.option(1));
        if (area->operations->KillMsg(area, k) == 0) {
            killed = k;
            Require(!env.GetFile(std::string(kDir) + "/" + std::to_string(k) + ".msg"),
                    "message " + std::to_string(k) + " reported killed is still there");
        }
    }
    uint32_t target = 0;  // the number replaced or rewritten
    bool wrote = false;
    if (!(flags & 32)) {
        if (kind == WriteKind::Replace || kind == WriteKind::Header) {
            std::map<uint32_t, Stored> left = before;
            left.erase(killed);
            target = Pick(left, in.option(2));
        }
        wrote = Write(area, kind, target);
    }
    Require(area->open_messages == 0, "a message handle left open");
    (void)area->operations->CloseArea(area);

    area = MsgOpenArea(kDir, AreaOpenExisting, type);
    Require(area != nullptr, "the area does not open again");
    const std::map<uint32_t, Stored> after = ReadAll(area, env, false);
    (void)area->operations->CloseArea(area);
    MsgSetEnv(nullptr);

    // A kill at or below the area's own high-water mark lowers it: the
    // library writes its mark message 1 anew, over what was done to it.
    const auto one = before.find(1);
    const bool mark_rewritten = killed && one != before.end() && one->second.from == hwm_from;
    // (A kill of message 1 itself leaves the mark at 0, with or without a
    // message 1 to say so.)
    if (mark_rewritten && target != 1 && killed != 1) {
        auto now = after.find(1);
        Require(now != after.end() && now->second.from == hwm_from,
                "the high-water mark is gone after a kill: message 1 reads " +
                    (now == after.end() ? std::string("(none)") : Describe(now->second)));
    }
    for (const auto& [n, was] : before) {
        if (n == killed || n == target || (n == 1 && mark_rewritten)) continue;
        // A number no file stood for may take the new message.
        if (!was.readable &&
            !input_files.count(std::string(kDir) + "/" + std::to_string(n) + ".msg"))
            continue;
        auto now = after.find(n);
        Require(now != after.end() && now->second == was,
                "message " + std::to_string(n) + " changed though nothing was done to it:\n  was " +
                    Describe(was) + "\n  now " +
                    (now == after.end() ? std::string("(gone)") : Describe(now->second)));
    }
    if (wrote) {
        bool found = false;
        if (kind == WriteKind::Header && target == 1 && mark_rewritten) {
            found = after.count(1) && after.at(1).from == hwm_from;
        } else if (kind == WriteKind::Header) {
            auto was = before.find(target), now = after.find(target);
            found = was != before.end() && now != after.end() && now->second.readable &&
                    (now->second.attributes & AttrRead) && now->second.text == was->second.text &&
                    now->second.subject == was->second.subject;
        } else if (kind == WriteKind::Replace) {
            found = after.count(target) && IsWritten(after.at(target));
        } else {
            // At a number that held no such message before (the number
            // just killed may be taken again).
            for (const auto& [n, s] : after) {
                auto was = before.find(n);
                bool fresh = n == killed || was == before.end() || !IsWritten(was->second);
                found = found || (fresh && IsWritten(s));
            }
        }
        Require(found, "the message written does not read back as written; message " +
                           std::to_string(target) + " reads " +
                           (after.count(target) ? Describe(after.at(target)) : "(none)"));
    }
    Require(env.open_descriptors() == 0, "descriptors left open");
    return 0;
}
