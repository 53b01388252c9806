// A Squish base (msgapi's Squish back end) made of any bytes, in memory.
//
// Input (see fuzz_input.h): options, then the files beside the base, whose
// name is "area" ("area.sqd", "area.sqi"; others may stand beside them). The
// options and what is checked: RunBaseTarget (area_driver.h). The messages
// an unfinished change of a stopped base names are those whose frames its
// record in the index names.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "fuzz/area_driver.h"
#include "testsupport/layout_check.h"
#include "util/mem_env.h"

using namespace fuzzarea;

namespace {

constexpr char kBase[] = "mail/area";

bool HasBase(const MemEnv& env) {
    return env.GetFile(std::string(kBase) + ".sqd") && env.GetFile(std::string(kBase) + ".sqi");
}

std::vector<std::string> Layout(const MemEnv& env, layout::Mode mode) {
    return layout::CheckSquishBytes(BaseFile(env, kBase, ".sqd"), BaseFile(env, kBase, ".sqi"),
                                    mode);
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
    const std::vector<uint8_t> d = BaseFile(env, kBase, ".sqd"), i = BaseFile(env, kBase, ".sqi");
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

std::vector<uint32_t> MessageNumbers(MsgArea* area) {
    return Numbers(area, true, {});
}

const BaseTarget kTarget = {.type = TypeSquish | TypeEcho,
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
