// Which address texts the configuration check takes for addresses.
#include "config/check.h"

#include <gtest/gtest.h>

namespace {

TEST(AddressParses, WholeAddressesOnly) {
    // A bare node such as 100 passes, but once a zone is given the net and node must follow, so
    // 2:250 fails. 65536 is one past the largest part, 65535.
    const struct {
        const char* text;
        bool wildcards;
        bool parses;
    } cases[] = {
        {"2:250/100", false, true},    {"2:250/100.1", false, true}, {"250/100", false, true},
        {"100", false, true},          {".1", false, true},          {"100.1", false, true},
        {"2:*/*.*", true, true},       {"2:240/-1", true, true},     {"2:*/*", false, false},
        {"2:abc/1", false, false},     {"2:250", false, false},      {"2:250/", false, false},
        {"2:250/100.", false, false},  {"2D2", false, false},        {"2:65536/1", false, false},
        {"2:250/100 x", false, false}, {"1/2/3", false, false},      {"", false, false},
    };
    // EXPECT_EQ lets the loop run on after a mismatch, so the streamed text tells which case
    // failed.
    for (const auto& c : cases) EXPECT_EQ(address_parses(c.text, c.wildcards), c.parses) << c.text;
}

}  // namespace
