// Address parser, file tests, directory search and the small string helpers.
#include "helpers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "testsupport/scratch.h"

namespace {

constexpr uint16_t A = ParseAny;

struct AddrCase {
    const char* text;
    uint16_t wildcards;
    uint16_t zone, net, node, point;  // from 11:22/33.44
};

// A part missing from the text keeps its starting value, so "2/3" gives 11:2/3.44; with wildcards
// on, a missing point becomes ParseAny instead. Numbers wrap at 16 bits: 70000 - 65536 = 4464, and
// -1 gives 65535. Without wildcards a word reads as node 0, and parsing ends at the blank in
// "2:200/300 1:100/5".
const AddrCase kAddrs[] = {
    {"1:2/3.4", 0, 1, 2, 3, 4},
    {"3", 0, 11, 22, 3, 44},
    {"2/3", 0, 11, 2, 3, 44},
    {"1:2/3.", 0, 1, 2, 3, 0},
    {"1:2/3", 0, 1, 2, 3, 44},
    {"", 0, 11, 22, 33, 44},
    {".5", 0, 11, 22, 33, 5},
    {"2:200/300 1:100/5", 0, 2, 200, 300, 44},
    {"2:246", 0, 2, 22, 246, 44},
    {":246/1", 0, 0, 22, 33, 44},
    {"1:70000/-1", 0, 1, 4464, 65535, 44},
    {"ALL", 0, 11, 22, 0, 44},
    {"World", 1, A, A, A, A},
    {"ALL", 1, A, A, A, A},
    {"2:ALL", 1, 2, A, A, A},
    {"2:5/all", 1, 2, 5, A, A},
    {"1:2/3", 1, 1, 2, 3, A},
    {"1:2/3.4", 1, 1, 2, 3, 4},
    {"1:2/3.a", 1, 1, 2, 3, A},
    {"A", 1, A, A, A, A},
    {"2:A", 1, 2, A, A, A},
};

TEST(Address, ParseNN) {
    for (const AddrCase& c : kAddrs) {
        // In a block of exactly its size, so that a read past the NUL shows.
        size_t n = std::strlen(c.text) + 1;
        std::unique_ptr<char[]> text(new char[n]);
        std::memcpy(text.get(), c.text, n);
        // Set afresh for each case, to four different values, so that a part left alone or stored
        // in the wrong place shows.
        uint16_t zone = 11, net = 22, node = 33, point = 44;
        ParseNN(text.get(), &zone, &net, &node, &point, c.wildcards);
        EXPECT_EQ(zone, c.zone) << c.text;
        EXPECT_EQ(net, c.net) << c.text;
        EXPECT_EQ(node, c.node) << c.text;
        EXPECT_EQ(point, c.point) << c.text;
    }
}

TEST(Address, PartsGivenAsNullAreSkipped) {
    uint16_t node = 0;
    Parse_NetNode("1:2/3.4", nullptr, nullptr, &node, nullptr);
    EXPECT_EQ(node, 3);
    uint16_t point = 9;
    Parse_NetNode("1:2/3.4", nullptr, nullptr, nullptr, &point);
    EXPECT_EQ(point, 4);
    // A null text changes nothing. The same variable stands for zone, net and node, so a write to
    // any of the three would disturb the 3 kept from the first call.
    Parse_NetNode(nullptr, &node, &node, &node, &point);
    EXPECT_EQ(node, 3);
}

TEST(Strings, TrailingSeparators) {
    char buf[16] = "a/b";
    EXPECT_STREQ(Add_Trailing(buf, '/'), "a/b/");
    EXPECT_STREQ(Add_Trailing(buf, '/'), "a/b/");
    std::strcpy(buf, "a//");
    EXPECT_STREQ(Strip_Trailing(buf, '/'), "a/");
    buf[0] = '\0';
    // An empty path stays empty: a separator added to it would name the root directory.
    EXPECT_STREQ(Add_Trailing(buf, '/'), "");
    EXPECT_STREQ(Strip_Trailing(buf, '/'), "");
    EXPECT_EQ(Add_Trailing(static_cast<char*>(nullptr), '/'), nullptr);
    EXPECT_EQ(Strip_Trailing(static_cast<char*>(nullptr), '/'), nullptr);

    std::string s = "dir";
    EXPECT_EQ(Add_Trailing(s, '/'), "dir/");
    EXPECT_EQ(Add_Trailing(s, '/'), "dir/");
    s = "dir//";
    EXPECT_EQ(Strip_Trailing(s, '/'), "dir/");
    s.clear();
    EXPECT_EQ(Add_Trailing(s, '/'), "");
}

TEST(Strings, StrocpyOverlapsAndQksortSorts) {
    char buf[] = "xxabc";
    // The source lies two bytes into the destination's own buffer, where plain strcpy would be
    // undefined. The result is the source pointer, not the destination.
    EXPECT_EQ(strocpy(buf, buf + 2), buf + 2);
    EXPECT_STREQ(buf, "abc");

    std::vector<int32_t> v = {5, 1, 3};
    qksort(v.data(), v.size());
    EXPECT_EQ(v, (std::vector<int32_t>{1, 3, 5}));
    // The extremes catch a comparison by subtraction, which would overflow for INT32_MAX and
    // INT32_MIN; the two sevens must both survive.
    v = {0, INT32_MAX, -1, INT32_MIN, 7, 7};
    qksort(v.data(), v.size());
    EXPECT_EQ(v, (std::vector<int32_t>{INT32_MIN, -1, 0, 7, 7, INT32_MAX}));
    qksort(nullptr, 0);
}

class Files : public ::testing::Test {
  protected:
    void SetUp() override {
        Write("1.msg", "hello");
        Write("22.msg", "");
        Write("ro.msg", "r");
        // Mode 0400 has no write bit, which is what makes the file read-only to the search. It
        // comes after the write, which needs that bit.
        chmod(Path("ro.msg").c_str(), 0400);
        Write(".9.msg", "");
        Write("notes.txt", "");
        Write("x.msg.bak", "");
        mkdir(Path("3.msg").c_str(), 0700);
    }
    std::string Path(const std::string& name) const { return scratch_.file(name); }
    void Write(const std::string& name, const std::string& body) { scratch_.write(name, body); }
    // FindOpen already holds the first match, hence the do loop that stores a name before it asks
    // for the next. The set makes the directory's own order irrelevant.
    std::set<std::string> Names(const std::string& pattern, uint16_t attributes) {
        std::set<std::string> names;
        FindPtr ff(FindOpen(pattern.c_str(), attributes));
        if (!ff) return names;
        do names.insert(ff->name);
        while (FindNext(ff.get()) == 0);
        EXPECT_NE(FindNext(ff.get()), 0);  // stays at the end
        return names;
    }

    Scratch scratch_;
    // Initialised from scratch_, so it has to be declared after it.
    const std::string dir_ = scratch_.path();
};

TEST_F(Files, FindByPatternAndAttributes) {
    EXPECT_EQ(Names(Path("*.msg"), 0), (std::set<std::string>{"1.msg", "22.msg", "ro.msg"}));
    // The flags add kinds of entries to the plain files and do not narrow the search to them;
    // ro.msg is found even with 0.
    EXPECT_EQ(Names(Path("*.msg"), FindReadOnly | FindHidden | FindSubdir),
              (std::set<std::string>{"1.msg", "22.msg", "ro.msg", ".9.msg", "3.msg"}));
    EXPECT_EQ(Names(Path("?.msg"), 0), (std::set<std::string>{"1.msg"}));
    // 1.msg, 22.msg, ro.msg, notes.txt and x.msg.bak; the hidden file and the directory are left
    // out.
    EXPECT_EQ(Names(Path("*"), 0).size(), 5u);
    EXPECT_TRUE(Names(Path("*.zzz"), 0).empty());
    EXPECT_TRUE(Names(dir_ + "/missing/*.msg", 0).empty());

    FindPtr one(FindOpen(Path("1.ms?").c_str(), 0));
    ASSERT_TRUE(one);
    EXPECT_EQ(one->name, "1.msg");
    EXPECT_EQ(one->size, 5u);
    EXPECT_EQ(one->attribute, 0);
    FindPtr ro(FindInfo(Path("ro.msg").c_str()));
    ASSERT_TRUE(ro);
    EXPECT_EQ(ro->attribute, FindReadOnly);
    FindPtr sub(FindOpen(Path("3.msg").c_str(), FindSubdir));
    ASSERT_TRUE(sub);
    EXPECT_EQ(sub->attribute, FindSubdir);
    EXPECT_EQ(sub->name, "3.msg");

    EXPECT_EQ(FindNext(nullptr), -1);
    FindClose(nullptr);
}

TEST_F(Files, ExistenceAndSize) {
    EXPECT_EQ(fexist(Path("1.msg")), 1);
    EXPECT_EQ(fexist(Path("ro.msg")), 1);
    EXPECT_EQ(fexist(Path("*.txt")), 1);
    EXPECT_EQ(fexist(Path("3.msg")), 0);  // a directory is not a file
    EXPECT_EQ(fexist(Path("nothing")), 0);
    EXPECT_EQ(fexist(""), 0);
    EXPECT_EQ(fsize(Path("1.msg").c_str()), 5);
    // -1, because 0 is the size of an empty file.
    EXPECT_EQ(fsize(Path("nothing").c_str()), -1);

    // The root is nothing but a separator, so stripping it would leave the empty path, which does
    // not exist.
    EXPECT_EQ(direxist("/"), 1);
    EXPECT_EQ(direxist(dir_), 1);
    EXPECT_EQ(direxist(dir_ + "/"), 1);
    EXPECT_EQ(direxist(Path("3.msg")), 1);
    EXPECT_EQ(direxist(Path("1.msg")), 0);
    EXPECT_EQ(direxist(Path("nothing")), 0);
    EXPECT_EQ(direxist(""), 0);
    EXPECT_EQ(direxist(static_cast<const char*>(nullptr)), 0);
}

}  // namespace
