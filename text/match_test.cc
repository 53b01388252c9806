#include "text/match.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "text/error.h"

namespace {

struct Validity {
    const char* pattern;
    int code;
};

TEST(IsValidPattern, Codes) {
    const Validity cases[] = {
        {"abc", 0},    {"", 0},        {"*[0-9]?+", 0}, {"\\*\\[", 0},  {"ab\\", 1},  {"\\", 1},
        {"[a\\", 1},   {"[a-\\", 1},   {"[a-]", 2},     {"[a-", 2},     {"[-]", 0},   {"[!-]", 2},
        {"[abc", 3},   {"[a\\]", 3},   {"[", 3},        {"[a-c", 3},    {"[]", 0},    {"[!]", 0},
        {"[-a]", 0},   {"[a-c-]", 0},  {"[--a]", 0},    {"[a-\\]]", 0}, {"[\\]]", 0}, {"]!^-", 0},
        {"[a]b[c", 3}, {"[x-\\-]", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(is_valid_pattern(c.pattern), c.code) << c.pattern;
}

struct Case {
    const char* pattern;
    const char* text;
    int result;  // 0 = matches
};

TEST(Match, Wildcards) {
    const Case cases[] = {
        {"", "", 0},
        {"", "A", 1},
        {"*", "", 0},
        {"*", "ANYTHING", 0},
        {"**", "", 0},
        {"+", "", 1},
        {"+", "A", 0},
        {"+", "ABC", 0},
        {"A*", "A", 0},
        {"A*", "ABC", 0},
        {"A*", "BA", 1},
        {"*C", "ABC", 0},
        {"*C", "ABCD", 1},
        {"*C", "C", 0},
        {"A?C", "ABC", 0},
        {"A?C", "AC", 1},
        {"?", "", 1},
        {"*?", "A", 0},
        {"*?", "AB", 1},
        {"*?*", "AB", 0},
        {"*?*", "", 1},
        {"A+", "A", 1},
        {"A+", "AB", 0},
        {"A+C", "ABBC", 0},
        {"A+C", "AC", 1},
        {"abc", "ABC", 1},
        {"ABC", "ABC", 0},
        {"ABC", "AB", 1},
        {"AB", "ABC", 1},
        {"*SPAM*", "MORE SPAM HERE", 0},
        {"*a*b*", "xxaxxbxx", 0},
        {"*a*b*", "xxbxxaxx", 1},
        {"*AB", "AAB", 0},  // a fresh start at the second A
        {"*ABC*D", "ABABCD", 0},
        {"*X*Y", "XXYXZ", 1},  // Y must end the text
    };
    for (const auto& c : cases)
        EXPECT_EQ(match(c.pattern, c.text), c.result) << c.pattern << " / " << c.text;
}

TEST(Match, SetsAndEscapes) {
    const Case cases[] = {
        {"[A-C]X", "BX", 0},     {"[A-C]X", "DX", 1},
        {"[!A-C]X", "BX", 1},    {"[!A-C]X", "DX", 0},
        {"[^A-C]X", "DX", 0},    {"[]", "A", 1},
        {"[!]", "A", 0},         {"[!]", "]", 0},
        {"[-a]", "-", 0},        {"[-a]", "a", 0},
        {"[-a]", "b", 1},        {"[a-c-]", "-", 0},
        {"[a-c-]", "b", 0},      {"[--a]", "0", 0},  // '-' (0x2D) to 'a' (0x61)
        {"[--a]", "b", 1},       {"[\\]]", "]", 0},
        {"[\\-]", "-", 0},       {"[\\\\]", "\\", 0},
        {"[a-\\]]", "Z", 1},                           // a-] is empty: ']' is below 'a'
        {"[A-\\]]", "Z", 0},     {"[a\\-z]", "m", 1},  // escaped '-' is an item, not a range
        {"[a\\-z]", "z", 0},     {"]", "]", 0},
        {"*[0-9]", "ABC5", 0},   {"*[0-9]", "ABC", 1},
        {"*[0-9]X", "A5X", 0},   {"*[0-9]X", "A5B6X", 1},  // the first digit is taken, no retry
        {"*[0-9]*", "A5B6X", 0}, {"\\*A", "*A", 0},
        {"\\*A", "BA", 1},       {"\\*A", "*AA", 1},
        {"*\\*", "AB*", 0},      {"*\\*", "AB", 1},
        {"*\\*X", "A*BX", 1},    {"*\\*X", "A*X", 0},
        {"\\?", "?", 0},         {"\\?", "A", 1},
        {"?[a-c]", "xb", 0},     {"*?[a-c]", "xyb", 1},
        {"*?[a-c]", "xb", 0},    {"?*[a-c]", "xyb", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(match(c.pattern, c.text), c.result) << c.pattern << " / " << c.text;
}

TEST(Match, RangesCompareSignedBytes) {
    // From a byte below 128 to one above 127 is empty; from a high byte to a
    // low one holds everything between them through zero.
    EXPECT_EQ(match("[a-\xe9]", "b"), 1);
    EXPECT_EQ(match("[\xe0-a]", "b"), 1);
    EXPECT_EQ(match("[\xe0-a]", "\xe9"), 0);
    EXPECT_EQ(match("[\xe0-a]", "A"), 0);
    EXPECT_EQ(match("[z-a]", "m"), 1);
}

// Texts and patterns in buffers of exactly their own length, so that the
// sanitizer sees any read past their end.
struct Exact {
    std::unique_ptr<char[]> bytes;
    std::string_view view;
    explicit Exact(std::string_view s) : bytes(new char[s.size() ? s.size() : 1]) {
        std::memcpy(bytes.get(), s.data(), s.size());
        view = std::string_view(bytes.get(), s.size());
    }
};

TEST(Match, NeverReadsPastPatternOrText) {
    const Case cases[] = {
        {"[abc", "a", 0},  {"[abc", "d", 1},  {"*[abc", "xxb", 0}, {"[a\\", "a", 0},
        {"[a-\\", "a", 0}, {"[a-", "a", 0},   {"[a-", "-", 0},     {"ab\\", "ab\\", 1},
        {"*\\", "abc", 1}, {"\\", "", 1},     {"[!", "x", 0},      {"[", "x", 1},
        {"*[", "xyz", 1},  {"[a-]", "-", 0},  {"[a", "", 1},       {"+[a", "ba", 0},
        {"*a\\", "xa", 1}, {"?*\\", "ab", 1},
    };
    for (const auto& c : cases) {
        Exact pattern(c.pattern), text(c.text);
        EXPECT_EQ(match(pattern.view, text.view), c.result) << c.pattern << " / " << c.text;
    }
}

TEST(Match, ManyFloatingElementsStayFast) {
    // Every 'a' and 'b' is a candidate, and no 'z' follows: without
    // remembering failed starts this takes time of the text length to the
    // fourth power.
    std::string text(20000, 'a');
    for (std::size_t i = 1; i < text.size(); i += 2) text[i] = 'b';
    EXPECT_EQ(match("*a*b*a*b*z", text), 1);
    text += 'z';
    EXPECT_EQ(match("*a*b*a*b*z", text), 0);
}

TEST(Match, LongPatternsNeedNoDeepCallStack) {
    // Every literal follows a floating element; each one opens a try.
    for (int n : {300, 100000}) {
        std::string pattern;
        for (int i = 0; i < n; ++i) pattern += "*a";
        pattern += "*b";
        std::string text(n, 'a');
        EXPECT_EQ(match(pattern, text + "b"), 0) << n;
        // Failing takes every try back; that costs the pattern's length
        // times the text's, so only the shorter pattern is run.
        if (n < 1000) {
            EXPECT_EQ(match(pattern, text.substr(1) + "b"), 1) << n;
        }
    }
}

TEST(Brktcmp, TestsOneCharacterAgainstASet) {
    EXPECT_EQ(brktcmp("[a-c]", 'b'), 0);
    EXPECT_EQ(brktcmp("[a-c]", 'd'), 1);
    EXPECT_EQ(brktcmp("[!a-c]", 'd'), 0);
    EXPECT_EQ(brktcmp("[^xyz]rest", 'y'), 1);
    EXPECT_EQ(brktcmp("[]", 'a'), 1);
    EXPECT_EQ(brktcmp("[!]", 'a'), 0);
    EXPECT_EQ(brktcmp("[ab] [c]", 'c'), 1);  // only the first set counts
    EXPECT_EQ(brktcmp("[ab", 'b'), 0);
    EXPECT_EQ(brktcmp("", 'a'), 1);
}

std::string list_of(std::initializer_list<const char*> patterns) {
    std::optional<std::string> list;
    for (const char* p : patterns) straddtok(list, p);
    return *list;
}

TEST(Straddtok, JoinsPatternsWithTheSeparator) {
    std::optional<std::string> list;
    straddtok(list, "FOO");
    ASSERT_TRUE(list);
    EXPECT_EQ(*list, "FOO");
    straddtok(list, "");
    straddtok(list, "!\"Bar\"");
    EXPECT_EQ(*list, std::string("FOO\x01\x01!\"Bar\""));
}

TEST(Straddtok, EmptyPatternMakesAListOfOne) {
    std::optional<std::string> list;
    straddtok(list, "");
    ASSERT_TRUE(list);
    EXPECT_EQ(*list, "");
}

TEST(Straddtok, InvalidPatternEndsTheRunWithItsMessage) {
    const struct {
        const char* pattern;
        const char* message;
    } cases[] = {
        {"!\"abc\\", "\nInvalid escape character in regular expression `!\"abc\\'!\n"},
        {"[a-]*", "\nUnlimited range in bracket in regular expression `[a-]*'!\n"},
        {"*[abc", "\nUnmatched bracket in regular expression `*[abc'!\n"},
    };
    for (const auto& c : cases) {
        std::optional<std::string> list = std::string("KEEP");
        testing::internal::CaptureStdout();
        int level = 0;
        try {
            straddtok(list, c.pattern);
        } catch (const NaloExit& e) {
            level = e.level;
        }
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.message);
        EXPECT_EQ(level, 202) << c.pattern;
        EXPECT_EQ(*list, "KEEP");
    }
}

struct ListCase {
    std::string list;
    const char* text;
    int answer;
};

TEST(Stristok, NegationQuotingAndFolding) {
    const ListCase cases[] = {
        {list_of({"abc"}), "ABC", 1},
        {list_of({"abc"}), "aBc", 1},
        {list_of({"abc"}), "abd", 0},
        {list_of({"[a-c]x"}), "BX", 1},  // sets fold too
        {list_of({"!*SPAM*"}), "HELLO", 1},
        {list_of({"!*SPAM*"}), "MORE SPAM HERE", -1},
        {list_of({"!*spam*"}), "more Spam here", -1},
        {list_of({"FOO", "!BAR*"}), "FOO", 1},
        {list_of({"FOO", "!BAR*"}), "BARX", -1},
        {list_of({"FOO", "!BAR*"}), "BAZ", 1},
        {list_of({"!BAR*", "FOO"}), "BAZ", 0},
        {list_of({"!BAR*", "FOO"}), "FOO", 1},
        {list_of({"\"Moderator\""}), "Moderator", 1},
        {list_of({"\"Moderator\""}), "MODERATOR", 0},
        {list_of({"\"Moder*"}), "Moderator", 1},  // no closing quote needed
        {list_of({"!\"Moderator\""}), "Moderator", -1},
        {list_of({"!\"Moderator\""}), "moderator", 1},
        {list_of({"\""}), "", 1},
        {list_of({""}), "", 1},
        {list_of({""}), "X", 0},
        {list_of({"X", ""}), "", 1},
        {list_of({"A", "B", "C"}), "c", 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(stristok(c.text, c.list), c.answer) << c.list << " / " << c.text;
}

TEST(Stristok, AbsentTextIsEmptyAndArgumentsStayUnchanged) {
    std::string list = list_of({"abc", "!x*"});
    const std::string before = list;
    char text[] = "abc";
    EXPECT_EQ(stristok(static_cast<const char*>(nullptr), list_of({""})), 1);
    EXPECT_EQ(stristok(static_cast<const char*>(nullptr), list_of({"+"})), 0);
    EXPECT_EQ(stristok(text, list), 1);
    EXPECT_STREQ(text, "abc");
    EXPECT_EQ(list, before);
}

TEST(Stristok, QuoteStrippingCannotExposeAnUnboundedPattern) {
    // Valid as written; without the quotes the escape or the set is left open.
    for (const char* p : {"\"\\\"", "\"[a]\\\"", "\"x\\\""}) {
        std::optional<std::string> list;
        straddtok(list, p);
        Exact bounded(*list);
        Exact text("x\\");
        EXPECT_GE(stristok(text.view, bounded.view), 0) << p;
    }
}

}  // namespace

// The prepared text answers as the plain one for every list: the substring
// search of patterns made of plain pieces and '*' against the walk of the
// text, and the run of plain characters that a text must hold. Patterns and
// texts over a small alphabet (with upper and lower case)
// meet every overlap of pieces.
TEST(MatchText, AnswersAsThePlainTextDoes) {
    std::vector<std::string> patterns = {"",     "*",          "**",  "a",     "A*",    "*b",
                                         "*ab*", "a*b",        "a*a", "*a*a*", "ab*ba", "\"Ab*",
                                         "!*c*", "*x*\x01*a*", "a?b", "[ab]*", "*a+*",  "*\\**"};
    std::vector<std::string> texts = {"", "a", "A", "ab", "aba", "abba", "bab", "AbBa", "xa*", "c"};
    unsigned seed = 12345;
    auto next = [&] { return (seed = seed * 1103515245u + 12345u) >> 16; };
    for (int i = 0; i < 300; ++i) {
        std::string p, t;
        // Every other pattern also with sets, escapes and the other wildcards.
        const char* alphabet = i % 2 ? "aAb*" : "aAb*?+[]\\";
        for (unsigned n = next() % 6; n > 0; --n) p += alphabet[next() % std::strlen(alphabet)];
        for (unsigned n = next() % 8; n > 0; --n) t += "aAbB"[next() % 4];
        patterns.push_back(p);
        texts.push_back(t);
    }
    for (const std::string& p : patterns)
        for (const std::string& t : texts)
            ASSERT_EQ(stristok(MatchText(t), p), stristok(std::string_view(t), p))
                << "pattern `" << p << "' text `" << t << "'";
}

// A group of lists answers for each of them as the plain list does. The
// lists share runs and their first bytes, hold runs of one to six bytes
// (some of them quoted, negated or with sets and escapes around them), and
// the texts are long enough that runs stand across every place of the
// eight-byte steps of the pass, at the start and at the very end.
TEST(ListGroup, AnswersAsThePlainListDoes) {
    std::vector<std::string> lists = {
        "",        "*",      "a",         "*ab*",          "*abab*",  "*aab*",
        "\"*aB*",  "!*ba*",  "*b*\x01a*", "!*abb*\x01*a*", "[ab]ab*", "*\\a\\b*",
        "*ab?ba*", "*ba+ab", "AB",        "!\"*Ab*\x01*"};
    unsigned seed = 777;
    auto next = [&] { return (seed = seed * 1103515245u + 12345u) >> 16; };
    for (int i = 0; i < 200; ++i) {
        std::string list;
        for (unsigned patterns = 1 + next() % 2; patterns > 0; --patterns) {
            if (!list.empty()) list += PATTERN_SEP;
            if (next() % 4 == 0) list += '!';
            if (next() % 5 == 0) list += '"';
            const char* alphabet = i % 3 ? "aAb*" : "aAb*?+[]\\";
            for (unsigned n = 1 + next() % 7; n > 0; --n)
                list += alphabet[next() % std::strlen(alphabet)];
        }
        if (is_valid_pattern(list) == 0) lists.push_back(list);
    }
    ListGroup group;
    std::vector<std::size_t> ids;
    for (const std::string& l : lists) ids.push_back(group.add(l));
    std::vector<std::string> texts = {"", "a", "ab", "AB", "aab", "abab", "xxxxxxxab", "abxxxxxxx"};
    for (int i = 0; i < 200; ++i) {
        std::string t;
        for (unsigned n = next() % 24; n > 0; --n) t += "aAbB x"[next() % 6];
        texts.push_back(t);
    }
    for (const std::string& t : texts) {
        const MatchText prepared(t);
        std::vector<uint64_t> fit;
        group.may_fit(prepared, fit);
        for (std::size_t k = 0; k < lists.size(); ++k) {
            const int plain = stristok(std::string_view(t), lists[k]);
            ASSERT_EQ(stristok(prepared, group, ids[k]), plain)
                << "list `" << lists[k] << "' text `" << t << "'";
            // may_fit never leaves out a list that accepts the text.
            if (plain == 1) {
                ASSERT_TRUE((fit[ids[k] / 64] >> (ids[k] % 64)) & 1)
                    << "list `" << lists[k] << "' text `" << t << "'";
            }
        }
    }
}

// may_fit leaves out the lists whose every pattern needs a run the text
// lacks, and keeps those with a negated pattern or one without a run.
TEST(ListGroup, MayFitLeavesOutListsWhoseRunsAreMissing) {
    ListGroup group;
    const std::size_t spam = group.add("*spam*"), either = group.add("*ham*\x01*eggs*"),
                      negated = group.add("!*spam*"), any = group.add("*"),
                      wild = group.add("[xy]*");
    auto fits = [&](const char* text) {
        const MatchText t(text);
        std::vector<uint64_t> bits;
        group.may_fit(t, bits);
        std::vector<std::size_t> out;
        for (std::size_t l : {spam, either, negated, any, wild})
            if ((bits[l / 64] >> (l % 64)) & 1) out.push_back(l);
        return out;
    };
    EXPECT_EQ(fits("nothing here"), (std::vector<std::size_t>{negated, any, wild}));
    EXPECT_EQ(fits("SPAM and Eggs"), (std::vector<std::size_t>{spam, either, negated, any, wild}));
    EXPECT_EQ(fits("green ham"), (std::vector<std::size_t>{either, negated, any, wild}));
}

// A text prepared for one group and then tried on another, or on the same
// group after it took in more lists, is looked through again.
TEST(ListGroup, TextTriedOnTwoGroupsAndAGrownGroup) {
    ListGroup first, second;
    const std::size_t spam = first.add("*spam*");
    const std::size_t offer = second.add("*offer*");
    const MatchText text("a free OFFER, no Spam");
    EXPECT_EQ(stristok(text, first, spam), 1);
    EXPECT_EQ(stristok(text, second, offer), 1);
    const std::size_t ham = first.add("*ham*");
    EXPECT_EQ(stristok(text, first, ham), 0);
    EXPECT_EQ(stristok(text, first, spam), 1);
}

// Runs of four bytes or more are looked for at every few places only (the
// shortest run's length less three): a run is found wherever it stands
// against those places, across any case, and near-misses (one byte off at
// either end) are no match.
TEST(ListGroup, LongRunsAtEveryPlace) {
    const std::vector<std::string> lists = {"*nowhere said*", "*[Ss]ecret 7*", "!*abcdefghij*",
                                            "\"*Exact Case*", "*needle*\x01*haystack*"};
    ListGroup group;
    std::vector<std::size_t> ids;
    for (const std::string& l : lists) ids.push_back(group.add(l));
    const std::vector<std::string> runs = {
        "NoWhere Said", "secret 7",    "ABCDEFGHIJ", "Exact Case", "exact case", "HAYSTACK",
        "owhere said",  "nowhere sai", "ecret 7",    "abcdefghi",  "needl",      "NEEDLE"};
    for (const std::string& run : runs) {
        for (std::size_t before = 0; before < 14; ++before) {
            for (std::size_t after : {0, 1, 5}) {
                const std::string t = std::string(before, 'x') + run + std::string(after, 'y');
                const MatchText prepared(t);
                for (std::size_t k = 0; k < lists.size(); ++k)
                    ASSERT_EQ(stristok(prepared, group, ids[k]),
                              stristok(std::string_view(t), lists[k]))
                        << "list `" << lists[k] << "' text `" << t << "'";
            }
        }
    }
}

// Whatever pieces a group holds and whatever the text, the vector scans (64
// and 32 places at a time) and the portable one each find exactly the
// pieces that a plain search of the folded text finds. Pieces of 1 to 20
// bytes, at the start, the end and across every place of the blocks, texts of every length up to a
// few blocks, and bytes whose case bit does not make them a letter ('@' and
// '`', ']' and '}', high bytes) that must not be taken for one another.
// Groups hold from one piece to 48, so some have more different first
// bytes than the vector filter takes on.
TEST(ListGroup, VectorAndPortableScansFindExactlyThePiecesTheTextHolds) {
    const std::string pool =
        "aAbBeEzZ @`]}^~_\x7f\x80\xc1\xe1\xff"
        "0";
    std::mt19937 rng(20240517);
    struct Restore {
        ~Restore() { limit_vector_scan(VectorScan::Avx512); }
    } restore;
    // A processor without AVX-512 runs its widest scan twice.
    const char* const names[] = {"portable", "AVX2", "AVX-512"};
    auto below = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    auto fold = [](std::string s) {
        for (char& c : s)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        return s;
    };
    // The same text with its letters in either case.
    auto recase = [&](std::string s) {
        for (char& c : s)
            if (((c | 0x20) >= 'a' && (c | 0x20) <= 'z') && below(2)) c ^= 0x20;
        return s;
    };
    auto random_text = [&](std::size_t n) {
        std::string s;
        for (; n > 0; --n) s += pool[below(pool.size())];
        return s;
    };
    for (int round = 0; round < 150; ++round) {
        const std::size_t count = 1 + below(round % 3 ? 12 : 48);
        // Pieces of a narrow alphabet meet each other's first bytes often.
        const std::string source = random_text(64);
        std::vector<std::string> pieces, lists;
        ListGroup group;
        for (std::size_t k = 0; k < count; ++k) {
            const std::size_t len = 1 + below(k % 2 ? 20 : 6);
            std::string piece =
                below(3) ? source.substr(below(source.size() - 20), len) : random_text(len);
            // One byte changed in its case bit: the same piece for a
            // letter, a near miss for any other byte.
            if (below(4) == 0) piece[below(len)] ^= 0x20;
            std::string list = "*" + piece + "*";
            if (below(6) == 0) list = "\"" + list;
            if (below(5) == 0) list = "!" + list;
            EXPECT_EQ(group.add(list), lists.size());
            pieces.push_back(piece);
            lists.push_back(list);
        }
        for (int n = 0; n < 24; ++n) {
            std::string text = random_text(below(3) ? below(100) : below(400));
            const std::string& piece = pieces[below(pieces.size())];
            switch (below(4)) {
                case 0:
                    text = recase(piece) + text;
                    break;
                case 1:
                    text += recase(piece);
                    break;
                case 2:
                    text.insert(below(text.size() + 1), recase(piece));
                    break;
                default:
                    break;
            }
            const std::string folded = fold(text);
            const Exact exact(text);
            for (VectorScan vector : {VectorScan::Avx512, VectorScan::Avx2, VectorScan::Portable}) {
                limit_vector_scan(vector);
                const MatchText prepared(exact.view);
                std::vector<uint64_t> fit;
                group.may_fit(prepared, fit);
                for (std::size_t k = 0; k < lists.size(); ++k) {
                    const bool negated = lists[k][0] == '!';
                    const bool holds = folded.find(fold(pieces[k])) != std::string::npos;
                    ASSERT_EQ(((fit[k / 64] >> (k % 64)) & 1) != 0, negated || holds)
                        << names[int(vector)] << " list `" << lists[k] << "' text `" << text << "'";
                    ASSERT_EQ(stristok(prepared, group, k), stristok(exact.view, lists[k]))
                        << names[int(vector)] << " list `" << lists[k] << "' text `" << text << "'";
                }
            }
        }
    }
}
