// Wildcard patterns and pattern lists.
//
//   *      any run of characters, also none
//   +      one character, then any run
//   ?      exactly one character (right after * it takes one level back)
//   [...]  one character of a set: optional ! or ^ to negate, items up to
//          the first unescaped ], an item is c or a range lo-hi
//   \c     c itself
//
// A pattern list is one or more patterns joined by the byte 0x01. In a list a
// pattern may begin with '!' (it excludes what it matches) and then with a
// double quote (compared with case kept; a closing double quote is dropped);
// all other patterns are compared without regard to ASCII case.
#ifndef NALO_TEXT_MATCH_H
#define NALO_TEXT_MATCH_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Separator of the patterns of a list.
constexpr char PATTERN_SEP = '\x01';

// 0 valid; 1 a '\' ends the pattern; 2 a range has no last character;
// 3 a set is not closed.
int is_valid_pattern(std::string_view pattern);

// 0 when the whole text matches the whole pattern, else 1. Byte for byte,
// case-sensitive. Never reads outside either view, whatever the pattern.
int match(std::string_view pattern, std::string_view text);

// Tests c against the set that begins at set[0] (its '['): 0 when the set
// accepts c, 1 when not.
int brktcmp(std::string_view set, char c);

// Ends the run with level 202 and the message that names the fault when the
// pattern is not valid.
void check_pattern(std::string_view pattern);

// Validates the pattern (check_pattern) and appends it to the list, separated by 0x01; an absent
// list becomes a list of the one pattern.
void straddtok(std::optional<std::string>& list, std::string_view pattern);

// 1 when the list accepts the text (the first matching pattern is a plain
// one), -1 when a negated pattern matches first, and when none matches: 1
// if the last pattern is negated, else 0. A null text is the empty text.
int stristok(std::string_view text, std::string_view list);
int stristok(const char* text, std::string_view list);

// A text that many pattern lists are tried on (a message text against every
// rule): its case-folded copy is made once, on first use, and patterns made
// of plain characters and '*' are found with a substring search instead of
// a walk of the text per pattern. Answers as stristok(text, list) does.
class ListGroup;

// Bits by number, held inline up to 256 of them: a text looked through for
// a few dozen pieces costs no allocation.
class PieceBits {
  public:
    // `words` words of bits, all clear.
    void clear(std::size_t words);
    std::size_t size() const { return size_; }  // in words
    uint64_t operator[](std::size_t w) const { return data()[w]; }
    bool has(std::size_t bit) const { return (data()[bit >> 6] >> (bit & 63)) & 1; }
    void set(std::size_t bit) { data()[bit >> 6] |= uint64_t{1} << (bit & 63); }

  private:
    static constexpr std::size_t INLINE_WORDS = 4;
    const uint64_t* data() const { return size_ <= INLINE_WORDS ? inline_ : heap_.data(); }
    uint64_t* data() { return size_ <= INLINE_WORDS ? inline_ : heap_.data(); }
    uint64_t inline_[INLINE_WORDS] = {};
    std::vector<uint64_t> heap_;
    std::size_t size_ = 0;
};

class MatchText {
  public:
    explicit MatchText(std::string_view text) : text_(text) {}
    std::string_view text() const { return text_; }
    std::string_view folded() const;
    // False when the text (folded, or as given) surely lacks `run` (folded
    // already when `fold`): every four bytes of the folded text are noted in
    // one pass, and a run with four bytes the text never holds is not in it.
    // True means it may be.
    bool may_hold(std::string_view run, bool fold) const;

  private:
    friend class ListGroup;
    std::string_view text_;
    mutable std::string folded_;
    mutable bool folded_made_ = false;
    mutable uint64_t id_ = 0;  // its number in the table of four-byte pieces; 0: none yet
    // Which pieces of a ListGroup the text holds, found on its first use
    // (scanned_for_: the group's version then; 0: none yet).
    mutable uint64_t scanned_for_ = 0;
    mutable PieceBits pieces_held_;
};
int stristok(const MatchText& text, std::string_view list);

// Many pattern lists that are tried on the same kind of text (the Text
// lists of every rule, say). Each pattern that holds plain characters has a
// run of them that every text it matches holds (folded); the runs of all
// patterns of the group are found in one pass over a text, and only the
// patterns whose run is there are walked. Answers as stristok does.
class ListGroup {
  public:
    ListGroup();
    ~ListGroup();
    ListGroup(ListGroup&&) noexcept;
    ListGroup& operator=(ListGroup&&) noexcept;
    // Takes a list in (a copy); returns its number for stristok. Lists are
    // added before the group is first used.
    std::size_t add(std::string_view list);
    // The lists that may accept `text`, as bits by list number: those with
    // a pattern that has no run or is negated, and those with a pattern
    // whose run the text holds. stristok answers 1 for no other list.
    void may_fit(const MatchText& text, std::vector<uint64_t>& lists) const;
    std::size_t size() const;  // lists added
    struct Impl;

  private:
    friend int stristok(const MatchText& text, const ListGroup& group, std::size_t list);
    const PieceBits& pieces_in(const MatchText& text) const;
    std::unique_ptr<Impl> impl_;
};
int stristok(const MatchText& text, const ListGroup& group, std::size_t list);

// Groups look through a text with the widest vector instructions the
// processor has (AVX-512, AVX2), else the portable way. A limit keeps every
// group to narrower ones, so that tests can hold each way against the
// others; Avx512 (the default) sets none.
enum class VectorScan { Portable, Avx2, Avx512 };
void limit_vector_scan(VectorScan widest);

#endif
