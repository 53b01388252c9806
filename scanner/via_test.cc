#include "scanner/via.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "config/config.h"
#include "testsupport/netaddress.h"

namespace {

TEST(Findaka, DeepestMatchFirstAddressWins) {
    const std::vector<NetAddress> own = {addr(2, 240, 1), addr(2, 240, 2), addr(1, 100, 1),
                                         addr(2, 240, 2, 7), addr(1, 100, 1)};
    struct Case {
        NetAddress given;
        int index;
    } cases[] = {
        {addr(2, 240, 2), 1},     // same node, point 0: index 1 beats the point entry
        {addr(2, 999, 9), 0},     // same zone only: the first of the zone
        {addr(3, 1, 1), 0},       // nothing shares the zone
        {addr(1, 100, 7), 2},     // same net in zone 1
        {addr(2, 240, 2, 7), 3},  // the point itself
        {addr(1, 100, 1), 2},     // ties go to the earlier entry
        {addr(0, 0, 0), 0},
    };
    for (const Case& c : cases) EXPECT_EQ(findaka(own, c.given), c.index) << show(c.given);
    EXPECT_EQ(findaka(std::span<const NetAddress>{}, addr(2, 240, 1)), 0);
}

TEST(Findaka, UsesTheOwnAddressTable) {
    Config config;
    config.address[0] = addr(2, 240, 1);
    config.address[1] = addr(1, 100, 1);
    config.numaddr = 2;
    EXPECT_EQ(findaka(config, addr(1, 100, 5)), 1);
    config.numaddr = 1;  // entries beyond numaddr do not count
    EXPECT_EQ(findaka(config, addr(1, 100, 5)), 0);
}

std::string str(const std::vector<char>& text, uint32_t len) {
    return std::string(text.data(), len);
}

class AddVia : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* tz = std::getenv("TZ");
        saved_tz_ = tz ? tz : "";
        had_tz_ = tz != nullptr;
        setenv("TZ", "UTC", 1);
        tzset();
    }
    void TearDown() override {
        if (had_tz_)
            setenv("TZ", saved_tz_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    // Sun Mar  1 13:04:05 1998 UTC
    static constexpr std::time_t kWhen = 888757445;
    const NetAddress own_ = addr(2, 240, 5, 1);

  private:
    std::string saved_tz_;
    bool had_tz_ = false;
};

TEST_F(AddVia, FormsChosenByTheLastByte) {
    const std::string lng = "\r\x01Via NALO/32 1.02-move 2:240/5.1, Sun Mar  1 13:04:05 1998\n\r";
    const std::string shrt = "\x01Via NALO/32 1.02 2:240/5.1, Sun Mar  1 13:04:05 1998\n\r";
    struct Case {
        std::string text;
        uint32_t len;
        std::string expected;
    } cases[] = {
        {"Hello", 5, "Hello" + lng},
        {"Hello\r", 6, "Hello\r" + shrt},
        {"Hello\n", 6, "Hello\n" + shrt},
        {std::string("Hello\0\0", 7), 7, "Hello" + lng},     // NULs are replaced
        {std::string("Hello\r\0", 7), 7, "Hello\r" + shrt},  // cut text counting its NUL
        {std::string("\0junk", 5), 5, std::string("\0junk", 5) + shrt},  // empty C text
        {"", 0, shrt},                                                   // no text at all
        {std::string("\0\0\0", 3), 3, shrt},                             // only NULs
        {"Hello world", 5, "Hello" + lng},                               // bytes past len go
    };
    for (const Case& c : cases) {
        std::vector<char> text(c.text.begin(), c.text.end());
        uint32_t len = c.len;
        add_via("move", text, len, own_, kWhen);
        ASSERT_EQ(len, c.expected.size());
        ASSERT_EQ(text.size(), len + 1);
        EXPECT_EQ(str(text, len), c.expected);
        EXPECT_EQ(text[len], '\0');
    }
}

TEST_F(AddVia, ReaddrNameAndAppendTwice) {
    std::vector<char> text = {'H', 'i', '\0'};
    uint32_t len = 2;
    add_via("readdr", text, len, addr(1, 2, 3, 0), kWhen);
    EXPECT_EQ(str(text, len),
              "Hi\r\x01Via NALO/32 1.02-readdr 1:2/3.0, Sun Mar  1 13:04:05 1998\n\r");
    // The Via line ends in a carriage return, so a second one is short.
    add_via("move", text, len, addr(1, 2, 3, 0), kWhen);
    const std::string second = "\x01Via NALO/32 1.02 1:2/3.0, Sun Mar  1 13:04:05 1998\n\r";
    ASSERT_GT(len, second.size());
    EXPECT_EQ(str(text, len).substr(len - second.size()), second);
    EXPECT_EQ(text.size(), len + 1);
}

TEST_F(AddVia, LargestAddressAndLengthBeyondTheBuffer) {
    std::vector<char> text = {'x'};
    uint32_t len = 1000;  // more than the buffer holds: only its bytes count
    add_via("readdr", text, len, addr(65535, 65535, 65535, 65535), kWhen);
    EXPECT_EQ(str(text, len),
              "x\r\x01Via NALO/32 1.02-readdr 65535:65535/65535.65535, Sun Mar  1 13:04:05 "
              "1998\n\r");
    EXPECT_EQ(text.size(), len + 1);
}

}  // namespace
