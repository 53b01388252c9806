// The wildcard matcher (text/match.h) on any pattern and text.
//
// Input: the pattern, a NUL, then the text (no NUL: all pattern, empty text).
// Checked:
//   - no read outside either (each lies in a buffer of its exact size);
//   - for a pattern without a character set, match() agrees with a plain
//     reference matcher written from the pattern rules, memoised so that it
//     stays quick;
//   - folding: a plain pattern in a list matches as match() does on both
//     texts in upper case;
//   - stristok over the whole text taken as a list agrees with the rules
//     of a list, each pattern matched by match();
//   - stristok on a prepared text (MatchText) answers as on the plain one,
//     and so does a group of lists that holds the list.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "text/match.h"

namespace {

// A copy in a buffer of exactly its size, so that a read one byte past
// either end is caught.
class Exact {
  public:
    explicit Exact(std::string_view s) : size_(s.size()) {
        if (size_) {
            buf_.reset(new char[size_]);
            std::memcpy(buf_.get(), s.data(), size_);
        }
    }
    std::string_view view() const { return {buf_.get(), size_}; }

  private:
    std::unique_ptr<char[]> buf_;
    std::size_t size_;
};

// The rules without sets: '*' any run, '+' one character then any run, '?'
// one character (after a '*' or '+' it takes one floating level back
// instead of adding a fixed position), '\c' the character c, anything else
// itself. A literal after a floating element may stand at any later
// position; with no floating level it must stand right here. At the end of
// the text only '*'s may remain; at the end of the pattern a floating level
// takes the rest of the text.
class Reference {
  public:
    Reference(std::string_view pat, std::string_view text) : pat_(pat), text_(text) {
        int floats = 0;
        for (char c : pat)
            if (c == '*' || c == '+') ++floats;
        levels_ = std::size_t(floats) + 1;
        memo_.assign((pat.size() + 1) * (text.size() + 1) * levels_, kUnknown);
    }

    bool Matches() { return Walk(0, 0, 0); }

  private:
    static constexpr int8_t kUnknown = -1;

    bool Walk(std::size_t p, std::size_t t, std::size_t floating) {
        int8_t& m = memo_[(p * (text_.size() + 1) + t) * levels_ + floating];
        if (m == kUnknown) m = Step(p, t, floating) ? 1 : 0;
        return m == 1;
    }

    bool Step(std::size_t p, std::size_t t, std::size_t floating) {
        const std::size_t P = pat_.size(), T = text_.size();
        if (p == P || t == T) {
            if (floating > 0) t = T;
            while (p < P && pat_[p] == '*') ++p;
            return p == P && t == T;
        }
        switch (pat_[p]) {
            case '*':
                return Walk(p + 1, t, floating + 1);
            case '+':
                return Walk(p + 1, t + 1, floating + 1);
            case '?':
                return Walk(p + 1, t + 1, floating > 0 ? floating - 1 : 0);
            default:
                break;
        }
        std::size_t width = 1;
        char lit = pat_[p];
        if (lit == '\\') {
            if (p + 1 == P) return false;
            lit = pat_[p + 1];
            width = 2;
        }
        if (floating == 0) return text_[t] == lit && Walk(p + width, t + 1, 0);
        for (std::size_t i = t; i < T; ++i)
            if (text_[i] == lit && Walk(p + width, i + 1, 0)) return true;
        return false;
    }

    std::string_view pat_, text_;
    std::size_t levels_;
    std::vector<int8_t> memo_;
};

// Whether the pattern holds a set: an unescaped '['.
bool HasSet(std::string_view pat) {
    for (std::size_t i = 0; i < pat.size(); ++i) {
        if (pat[i] == '\\')
            ++i;
        else if (pat[i] == '[')
            return true;
    }
    return false;
}

std::string Upper(std::string_view s) {
    std::string u(s);
    for (char& c : u)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return u;
}

// stristok from its rules: the first pattern that matches decides (-1 when
// negated, else 1); when none does, 1 if the last is negated, else 0.
int ListReference(std::string_view text, std::string_view list) {
    bool last_negated = false;
    for (;;) {
        std::size_t sep = list.find(PATTERN_SEP);
        std::string_view pat = list.substr(0, sep);
        bool negated = !pat.empty() && pat[0] == '!';
        if (negated) pat.remove_prefix(1);
        bool keep_case = !pat.empty() && pat[0] == '"';
        if (keep_case) {
            pat.remove_prefix(1);
            if (!pat.empty() && pat.back() == '"') pat.remove_suffix(1);
        }
        bool hit = keep_case ? match(pat, text) == 0 : match(Upper(pat), Upper(text)) == 0;
        if (hit) return negated ? -1 : 1;
        last_negated = negated;
        if (sep == std::string_view::npos) return last_negated ? 1 : 0;
        list.remove_prefix(sep + 1);
    }
}

[[noreturn]] void Fail(const char* what, std::string_view pat, std::string_view text, int got,
                       int want) {
    std::fprintf(stderr, "%s: pattern \"%.*s\" text \"%.*s\": got %d, want %d\n", what,
                 int(pat.size()), pat.data(), int(text.size()), text.data(), got, want);
    std::abort();
}

// The reference walks every state once; these bounds keep its table small.
constexpr std::size_t kRefPattern = 48;
constexpr std::size_t kRefText = 192;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    std::string_view all(reinterpret_cast<const char*>(data), size);
    std::size_t nul = all.find('\0');
    Exact pat(all.substr(0, nul));
    Exact text(nul == std::string_view::npos ? std::string_view() : all.substr(nul + 1));
    const std::string_view p = pat.view(), t = text.view();

    (void)is_valid_pattern(p);
    const int got = match(p, t);
    if (got != 0 && got != 1) Fail("match result", p, t, got, 0);

    if (!HasSet(p) && p.size() <= kRefPattern && t.size() <= kRefText) {
        const int want = Reference(p, t).Matches() ? 0 : 1;
        if (got != want) Fail("match against the reference", p, t, got, want);
    }

    if (p.find(PATTERN_SEP) == std::string_view::npos &&
        (p.empty() || (p[0] != '!' && p[0] != '"'))) {
        const int folded = stristok(t, p);
        const int want = match(Upper(p), Upper(t)) == 0 ? 1 : 0;
        if (folded != want) Fail("stristok folding", p, t, folded, want);
    }

    const int listed = stristok(t, p);
    const int want_list = ListReference(t, p);
    if (listed != want_list) Fail("stristok list", p, t, listed, want_list);

    // A prepared text (folded once, lists taken apart once, runs searched
    // for) answers as the plain one. The list is copied, so that its
    // address is new to the cache of taken-apart lists.
    const std::string list_copy(p);
    const int prepared = stristok(MatchText(t), list_copy);
    if (prepared != listed) Fail("stristok on a prepared text", p, t, prepared, listed);

    // So does a group that holds the list among others (each of its
    // patterns as a list of its own): the runs of all of them are found in
    // one pass over the text.
    ListGroup group;
    for (std::string_view rest = p;;) {
        const std::size_t sep = rest.find(PATTERN_SEP);
        (void)group.add(rest.substr(0, sep));
        if (sep == std::string_view::npos) break;
        rest.remove_prefix(sep + 1);
    }
    const std::size_t whole = group.add(list_copy);
    const int grouped = stristok(MatchText(t), group, whole);
    if (grouped != listed) Fail("stristok in a group of lists", p, t, grouped, listed);

    // Each set in the pattern against the first byte of the text.
    if (!t.empty())
        for (std::size_t i = 0; i < p.size(); ++i)
            if (p[i] == '[') (void)brktcmp(p.substr(i), t[0]);
    return 0;
}
