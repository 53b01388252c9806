// A JAM base (msgapi's JAM back end) made of any bytes, in memory.
//
// Input (see fuzz_input.h): options, then the files beside the base, whose
// name is "area" ("area.jhr", "area.jdt", "area.jdx", "area.jlr"; others may
// stand beside them). The options and what is checked: RunBaseTarget
// (area_driver.h). The messages an unfinished change of a stopped base names
// are those of the headers that are not deleted and that no record names.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "fuzz/area_driver.h"
#include "testsupport/layout_check.h"
#include "util/le.h"
#include "util/mem_env.h"

using namespace fuzzarea;

namespace {

constexpr char kBase[] = "mail/area";

bool HasBase(const MemEnv& env) {
    for (const char* ext : {".jhr", ".jdt", ".jdx"})
        if (!env.GetFile(std::string(kBase) + ext)) return false;
    return true;
}

std::vector<std::string> Layout(const MemEnv& env, layout::Mode mode) {
    return layout::CheckJamBytes(BaseFile(env, kBase, ".jhr"), BaseFile(env, kBase, ".jdt"),
                                 BaseFile(env, kBase, ".jdx"), BaseFile(env, kBase, ".jlr"), mode);
}

// The numbers of the headers that are not deleted and that no record names:
// a new message, a header that moved or one being killed, whose change the
// next change completes. (A number is the message's UID.)
std::set<uint32_t> Involved(const MemEnv& env) {
    const std::vector<uint8_t> h = BaseFile(env, kBase, ".jhr"), x = BaseFile(env, kBase, ".jdx");
    std::set<uint32_t> named;
    for (size_t at = 0; at + 8 <= x.size(); at += 8) named.insert(GetLe32(&x[at + 4]));
    std::set<uint32_t> numbers;
    for (size_t at = 1024; at + 76 <= h.size();) {
        const uint32_t sub = GetLe32(&h[at + 8]);
        if (!named.count(uint32_t(at)) && !(GetLe32(&h[at + 52]) & 0x80000000))
            numbers.insert(GetLe32(&h[at + 48]));
        if (uint64_t(sub) + 76 > h.size() - at) break;
        at += 76 + size_t(sub);
    }
    return numbers;
}

// The numbers the index names, with their gaps; a damaged base may promise
// billions, and the walk stops at 4096 as in the other targets.
std::vector<uint32_t> MessageNumbers(MsgArea* area) {
    std::vector<uint32_t> out;
    for (uint32_t n = area->operations->UidToMsgn(area, 1, MatchAtOrAbove); n && out.size() < 4096;
         n = n == 0xFFFFFFFF ? 0 : area->operations->UidToMsgn(area, n + 1, MatchAtOrAbove))
        out.push_back(n);
    return out;
}

const BaseTarget kTarget = {.type = TypeJam | TypeEcho,
                            .dir = "mail",
                            .base = kBase,
                            .has_base = HasBase,
                            .layout = Layout,
                            .involved = Involved,
                            .numbers = MessageNumbers};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzarea::OpenApi();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    return RunBaseTarget(kTarget, data, size);
}
