#include "text/match.h"

#include <string.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "text/error.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

constexpr std::size_t npos = std::string_view::npos;

char upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// Folding each pattern byte as it is read is the same as folding the whole
// pattern first: no special character is a lower-case letter.
char fold_if(char c, bool fold) {
    return fold ? upper(c) : c;
}

// Walks the set that begins at pat[open] (its '['). Answers whether it
// accepts c and where the pattern goes on behind the set. A ']' that is not
// escaped always closes the set; in a pattern that never passed validation a
// '-' before the closing ']' is an ordinary item, a '\' at the very end
// stands for nothing, and a set without its ']' runs to the end of the
// pattern.
struct SetResult {
    bool accepts;
    std::size_t next;
};

SetResult scan_set(std::string_view pat, std::size_t open, char c, bool fold) {
    std::size_t i = open + 1;
    bool negate = false;
    if (i < pat.size() && (pat[i] == '!' || pat[i] == '^')) {
        negate = true;
        ++i;
    }
    bool found = false;
    // Reads the item character at i (escaped or not) and moves past it.
    auto take = [&](char& out) {
        if (pat[i] == '\\') {
            if (i + 1 >= pat.size()) {
                i = pat.size();
                return false;
            }
            ++i;
        }
        out = fold_if(pat[i], fold);
        ++i;
        return true;
    };
    while (i < pat.size() && pat[i] != ']') {
        char lo;
        if (!take(lo)) break;
        char hi = lo;
        bool cut = false;  // a range whose last character is a lone '\'
        if (i + 1 < pat.size() && pat[i] == '-' && pat[i + 1] != ']') {
            ++i;
            if (!take(hi)) {
                hi = lo;
                cut = true;
            }
        }
        // Ranges compare as signed 8-bit values.
        auto sc = static_cast<signed char>(c);
        if (static_cast<signed char>(lo) <= sc && sc <= static_cast<signed char>(hi)) found = true;
        if (cut) break;
    }
    if (i < pat.size()) ++i;  // the closing ']'
    return {found != negate, i};
}

// One match of a pattern against a text, case folded or not.
//
// A literal after a floating element tries the rest of the pattern, as a
// fresh walk, at every later occurrence of that literal in the text; the
// first one that succeeds decides. Those tries are kept on an explicit stack,
// so a long pattern cannot exhaust the call stack. A fresh walk from pattern
// position p and text position t depends on nothing else, so when every try
// of the literal at p from text position t on has failed, every later start
// fails as well: remembering that position per literal keeps patterns like
// *a*b*c* from taking time that grows with a power of the text's length.
class Matcher {
  public:
    Matcher(std::string_view pat, std::string_view text, bool fold)
        : pat_(pat), text_(text), fold_(fold) {}

    bool run() {
        std::size_t p = 0, t = 0;
        for (;;) {
            Walk walk = fresh(p, t);
            if (walk.result == Walk::matched) return true;
            if (walk.result == Walk::floating_literal) {
                if (failed_from_.empty()) failed_from_.assign(pat_.size(), npos);
                std::size_t limit = std::min(failed_from_[walk.p], text_.size());
                if (walk.t < limit) tries_.push_back({walk.p, walk.t, walk.t, limit, walk.literal});
            }
            // Go on with the next untried occurrence of the innermost literal.
            for (;;) {
                if (tries_.empty()) return false;
                Try& top = tries_.back();
                std::size_t i = top.next;
                while (i < top.limit && fold_if(text_[i], fold_) != top.literal) ++i;
                if (i < top.limit) {
                    top.next = i + 1;
                    p = top.p;
                    t = i;
                    break;
                }
                // Tries nested in this one lie further on in the pattern, so
                // nothing changed this entry while it was being tried.
                failed_from_[top.p] = std::min(failed_from_[top.p], top.first);
                tries_.pop_back();
            }
        }
    }

  private:
    struct Walk {
        enum { matched, failed, floating_literal } result;
        std::size_t p = 0, t = 0;  // where the floating literal stands
        char literal = 0;
    };

    // The literal at pattern position p, tried at text positions from first
    // on: next is the next one to look at, limit the first known to fail.
    struct Try {
        std::size_t p, first, next, limit;
        char literal;
    };

    Walk fresh(std::size_t p, std::size_t t) const {
        const std::size_t P = pat_.size(), T = text_.size();
        int floating = 0;
        while (p < P && t < T) {
            char pc = pat_[p];
            if (pc == '*') {
                ++floating;
                ++p;
            } else if (pc == '+') {
                ++t;
                ++floating;
                ++p;
            } else if (pc == '?') {
                ++t;
                if (floating > 0) --floating;
                ++p;
            } else if (pc == '[') {
                if (floating == 0) {
                    SetResult set = scan_set(pat_, p, fold_if(text_[t], fold_), fold_);
                    if (!set.accepts) return {Walk::failed};
                    ++t;
                    p = set.next;
                } else {
                    // The first accepted character is taken; no later one is tried.
                    for (;; ++t) {
                        if (t >= T) return {Walk::failed};
                        SetResult set = scan_set(pat_, p, fold_if(text_[t], fold_), fold_);
                        if (set.accepts) {
                            ++t;
                            floating = 0;
                            p = set.next;
                            break;
                        }
                    }
                }
            } else {
                std::size_t width = 1;
                if (pc == '\\') {
                    // A '\' that ends the pattern stands for nothing a text
                    // could hold.
                    if (p + 1 >= P) return {Walk::failed};
                    pc = pat_[p + 1];
                    width = 2;
                }
                pc = fold_if(pc, fold_);
                if (floating > 0) return {Walk::floating_literal, p, t, pc};
                if (fold_if(text_[t], fold_) != pc) return {Walk::failed};
                p += width;
                ++t;
            }
        }
        if (floating > 0) t = T;
        while (p < P && pat_[p] == '*') ++p;
        return {p == P && t == T ? Walk::matched : Walk::failed};
    }

    std::string_view pat_;
    std::string_view text_;
    bool fold_;
    std::vector<Try> tries_;
    // Per pattern position: the lowest text position from which every try
    // of the literal there is known to fail (npos: none yet).
    std::vector<std::size_t> failed_from_;
};

int match_folded(std::string_view pattern, std::string_view text, bool fold) {
    return Matcher(pattern, text, fold).run() ? 0 : 1;
}

}  // namespace

int is_valid_pattern(std::string_view pattern) {
    const std::size_t n = pattern.size();
    std::size_t i = 0;
    while (i < n) {
        char c = pattern[i];
        if (c == '\\') {
            if (i + 1 >= n) return 1;
            i += 2;
        } else if (c == '[') {
            ++i;
            for (;;) {
                if (i >= n) return 3;
                if (pattern[i] == ']') {
                    ++i;
                    break;
                }
                if (pattern[i] == '\\') {
                    // A '\' with nothing behind it, inside a set or not.
                    if (i + 1 >= n) return 1;
                    i += 2;
                } else {
                    ++i;
                }
                if (i < n && pattern[i] == '-') {
                    ++i;
                    if (i >= n || pattern[i] == ']') return 2;
                    if (pattern[i] == '\\') {
                        if (i + 1 >= n) return 1;
                        ++i;
                    }
                    ++i;
                }
            }
        } else {
            ++i;
        }
    }
    return 0;
}

int match(std::string_view pattern, std::string_view text) {
    return match_folded(pattern, text, false);
}

int brktcmp(std::string_view set, char c) {
    if (set.empty() || set[0] != '[') return 1;
    return scan_set(set, 0, c, false).accepts ? 0 : 1;
}

void check_pattern(std::string_view pattern) {
    switch (is_valid_pattern(pattern)) {
        case 0:
            break;
        case 1:
            Error(202, 0, {"Invalid escape character in regular expression `", pattern, "'!"});
            break;
        case 2:
            Error(202, 0, {"Unlimited range in bracket in regular expression `", pattern, "'!"});
            break;
        default:
            Error(202, 0, {"Unmatched bracket in regular expression `", pattern, "'!"});
            break;
    }
}

void straddtok(std::optional<std::string>& list, std::string_view pattern) {
    check_pattern(pattern);
    try {
        if (list) {
            list->reserve(list->size() + 1 + pattern.size());
            *list += PATTERN_SEP;
            *list += pattern;
        } else {
            list.emplace(pattern);
        }
    } catch (const std::bad_alloc&) {
        Error(207, 0, {"Not enough memory (malloc: straddtok)!"});
    }
}

int stristok(std::string_view text, std::string_view list) {
    int outcome = 0;
    for (;;) {
        std::size_t sep = list.find(PATTERN_SEP);
        std::string_view pattern = list.substr(0, sep);
        int answer = 1;
        outcome = 0;
        if (!pattern.empty() && pattern[0] == '!') {
            pattern.remove_prefix(1);
            answer = -1;
            outcome = 1;
        }
        bool fold = true;
        if (!pattern.empty() && pattern[0] == '"') {
            pattern.remove_prefix(1);
            if (!pattern.empty() && pattern.back() == '"') pattern.remove_suffix(1);
            fold = false;
        }
        if (match_folded(pattern, text, fold) == 0) return answer;
        if (sep == npos) return outcome;
        list.remove_prefix(sep + 1);
    }
}

namespace {

// memmem: a search that skips ahead, where std::string_view::find stops at
// every byte that equals the run's first.
std::size_t find_run(std::string_view text, std::string_view run, std::size_t from = 0) {
    if (from > text.size()) return npos;
    if (run.empty()) return from;
    if (text.size() - from < run.size()) return npos;  // an empty text may have no address
    const void* at = ::memmem(text.data() + from, text.size() - from, run.data(), run.size());
    return at ? static_cast<std::size_t>(static_cast<const char*>(at) - text.data()) : npos;
}

// The longest run of plain characters of a pattern (outside sets, escapes
// and wildcards). Each of them matches exactly one character, so a text that
// lacks the run cannot match; the walk of the text is then spared.
std::string_view required_run(std::string_view pattern) {
    std::string_view best;
    std::size_t start = 0;
    auto close_run = [&](std::size_t end) {
        if (end > start && end - start > best.size()) best = pattern.substr(start, end - start);
    };
    for (std::size_t i = 0; i < pattern.size();) {
        const char c = pattern[i];
        if (c == '[') {
            close_run(i);
            ++i;
            while (i < pattern.size() && pattern[i] != ']') i += pattern[i] == '\\' ? 2 : 1;
            start = ++i;
        } else if (c == '\\') {
            close_run(i);
            start = i += 2;
        } else if (c == '*' || c == '?' || c == '+') {
            close_run(i);
            start = ++i;
        } else {
            ++i;
        }
    }
    close_run(pattern.size());
    return best;
}

std::string folded_copy(std::string_view s, bool fold) {
    std::string out(s);
    if (fold)
        for (char& c : out) c = upper(c);
    return out;
}

// One pattern of a list, taken apart once for every text it is tried on.
struct CompiledPattern {
    int answer = 1;      // -1 for a negated pattern
    bool fold = true;    // compared without regard to case
    std::string source;  // the pattern as written (quotes and '!' taken off)
    // Made of plain pieces and '*' only: the pieces, folded when `fold`.
    // With no '*' there is one piece, the whole pattern.
    bool only_stars = false;
    std::vector<std::string> pieces;
    std::string run;  // otherwise: required_run, folded when `fold`
};

struct CompiledList {
    std::string list;  // what it was made from, to tell a reused address
    std::vector<CompiledPattern> patterns;
};

CompiledList compile_list(std::string_view list) {
    CompiledList out;
    out.list.assign(list);
    for (;;) {
        std::size_t sep = list.find(PATTERN_SEP);
        std::string_view pattern = list.substr(0, sep);
        CompiledPattern c;
        if (!pattern.empty() && pattern[0] == '!') {
            pattern.remove_prefix(1);
            c.answer = -1;
        }
        if (!pattern.empty() && pattern[0] == '"') {
            pattern.remove_prefix(1);
            if (!pattern.empty() && pattern.back() == '"') pattern.remove_suffix(1);
            c.fold = false;
        }
        c.source.assign(pattern);
        c.only_stars = std::none_of(pattern.begin(), pattern.end(), [](char ch) {
            return ch == '?' || ch == '+' || ch == '[' || ch == '\\';
        });
        if (c.only_stars) {
            for (std::size_t from = 0;;) {
                std::size_t star = pattern.find('*', from);
                c.pieces.push_back(folded_copy(pattern.substr(from, star - from), c.fold));
                if (star == npos) break;
                from = star + 1;
            }
        } else {
            c.run = folded_copy(required_run(pattern), c.fold);
        }
        out.patterns.push_back(std::move(c));
        if (sep == npos) break;
        list.remove_prefix(sep + 1);
    }
    return out;
}

// The compiled form of a list, made on its first use. Rule lists live as
// long as the run, so they are found again by their address; the text kept
// beside tells a list that took the address of a freed one.
const CompiledList& compiled(std::string_view list) {
    static thread_local std::unordered_map<const char*, CompiledList> cache;
    auto it = cache.find(list.data());
    if (it == cache.end() || it->second.list != list) {
        if (cache.size() > 4096) cache.clear();
        it = cache.insert_or_assign(list.data(), compile_list(list)).first;
    }
    return it->second;
}

// Whole-text match of a pattern of plain pieces joined by '*': the first
// piece opens the text, the last ends it, and the ones between are found in
// order, each as early as it can be (which is the same answer as any other
// placement).
// `gram_filter`: ask the text's table of four-byte pieces before each
// search (a group has found its pieces already).
bool pieces_match(const CompiledPattern& c, const MatchText& t, bool gram_filter = true) {
    const std::string_view text = c.fold ? t.folded() : t.text();
    const std::vector<std::string>& pieces = c.pieces;
    if (pieces.size() == 1) return text == pieces[0];
    const std::string& first = pieces.front();
    const std::string& last = pieces.back();
    if (text.size() < first.size() + last.size()) return false;
    if (text.compare(0, first.size(), first) != 0) return false;
    if (text.compare(text.size() - last.size(), last.size(), last) != 0) return false;
    std::size_t pos = first.size();
    const std::string_view between = text.substr(0, text.size() - last.size());
    for (std::size_t k = 1; k + 1 < pieces.size(); ++k) {
        const std::string& piece = pieces[k];
        if (piece.empty()) continue;
        if (gram_filter && !t.may_hold(piece, c.fold)) return false;
        const std::size_t at = find_run(between, piece, pos);
        if (at == npos) return false;
        pos = at + piece.size();
    }
    return true;
}

bool pattern_matches(const CompiledPattern& c, const MatchText& t) {
    if (c.only_stars) return pieces_match(c, t);
    if (!c.run.empty()) {
        if (!t.may_hold(c.run, c.fold)) return false;
        if (find_run(c.fold ? t.folded() : t.text(), c.run) == npos) return false;
    }
    return match_folded(c.source, t.text(), c.fold) == 0;
}

// A table of the four-byte pieces of the folded text, a slot per hash.
constexpr std::size_t GRAM_BITS = 1 << 14;

std::size_t gram_hash(const char* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return (v * 2654435761u) >> (32 - 14);
}

}  // namespace

bool MatchText::may_hold(std::string_view run, bool fold) const {
    // Short texts and runs are searched at once, and so are the rare
    // patterns that keep case.
    if (!fold || run.size() < 4 || text_.size() < 256) return true;
    // One table for the thread, a byte per hash (stores without a read,
    // which a bit table would need), holding the pieces of the text that
    // made it last: its owner, by a number no other text gets.
    static thread_local std::vector<uint8_t> table(GRAM_BITS);
    static thread_local uint64_t owner = 0, last_id = 0;
    if (id_ == 0 || owner != id_) {
        id_ = ++last_id;
        owner = id_;
        std::fill(table.begin(), table.end(), 0);
        const std::string_view text = folded();
        for (std::size_t i = 0; i + 4 <= text.size(); ++i) table[gram_hash(text.data() + i)] = 1;
    }
    for (std::size_t i = 0; i + 4 <= run.size(); ++i)
        if (!table[gram_hash(run.data() + i)]) return false;
    return true;
}

std::string_view MatchText::folded() const {
    if (!folded_made_) {
        folded_.assign(text_);
        for (char& c : folded_) c = upper(c);
        folded_made_ = true;
    }
    return folded_;
}

int stristok(const MatchText& text, std::string_view list) {
    const CompiledList& c = compiled(list);
    for (const CompiledPattern& p : c.patterns)
        if (pattern_matches(p, text)) return p.answer;
    return c.patterns.back().answer == -1 ? 1 : 0;
}

int stristok(const char* text, std::string_view list) {
    return stristok(text ? std::string_view(text) : std::string_view(), list);
}

// ---------------------------------------------------------------------------
// Groups of lists

namespace {

bool equal_folded(const char* text, std::string_view piece) {
    for (std::size_t k = 0; k < piece.size(); ++k)
        if (upper(text[k]) != piece[k]) return false;
    return true;
}

bool has_bit(const std::vector<uint64_t>& bits, std::size_t i) {
    return (bits[i >> 6] >> (i & 63)) & 1;
}

void set_bit(std::vector<uint64_t>& bits, std::size_t i) {
    bits[i >> 6] |= uint64_t{1} << (i & 63);
}

// A pattern without a run of plain characters.
constexpr uint32_t NO_PIECE = UINT32_MAX;

// Four bytes as one number, with the bit that tells an ASCII lower-case
// letter from its capital cleared in each: a text's four bytes and a folded
// piece's are equal under it wherever the folded text holds the piece (and
// in a few other places, which the comparison then rules out).
uint32_t quad_key(const char* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v & 0xDFDFDFDFu;
}

constexpr unsigned QUAD_BITS = 14;

uint32_t quad_hash(uint32_t key) {
    return (key * 2654435761u) >> (32 - QUAD_BITS);
}

// The first three bytes of a piece (or of a place in a text) with the case
// bit cleared, the first byte highest, so that sorted keys that share their
// first bytes stand together.
uint32_t triple_key(const char* p) {
    const auto* b = reinterpret_cast<const unsigned char*>(p);
    return uint32_t(b[0] & 0xDF) << 16 | uint32_t(b[1] & 0xDF) << 8 | uint32_t(b[2] & 0xDF);
}

// Beyond this many different first three bytes of the long pieces, the
// nibble filter (see Impl) lets through too many places of a text to pay.
constexpr std::size_t MAX_TRIPLES = 32;

#if defined(__x86_64__)
__attribute__((target("avx2"))) inline __m256i nibble_table(const std::array<uint8_t, 16>& a) {
    return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a.data())));
}

// The buckets of one byte of the key at each of 32 places.
__attribute__((target("avx2"))) inline __m256i bucket_bits(const char* q, __m256i low,
                                                           __m256i high) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q));
    const __m256i lo = _mm256_and_si256(v, _mm256_set1_epi8(0x0F));
    // The high half without the case bit (0x20 of the byte).
    const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(v, 4), _mm256_set1_epi8(0x0D));
    return _mm256_and_si256(_mm256_shuffle_epi8(low, lo), _mm256_shuffle_epi8(high, hi));
}

// The buckets whose keys may start at each of the 32 places from s on, into
// cand; returns the places where some may, a bit each. Reads s[0] to s[33].
__attribute__((target("avx2"))) inline uint32_t buckets_at(const char* s, const __m256i* tables,
                                                           uint8_t* cand) {
    const __m256i c = _mm256_and_si256(_mm256_and_si256(bucket_bits(s, tables[0], tables[1]),
                                                        bucket_bits(s + 1, tables[2], tables[3])),
                                       bucket_bits(s + 2, tables[4], tables[5]));
    if (_mm256_testz_si256(c, c)) return 0;
    _mm256_store_si256(reinterpret_cast<__m256i*>(cand), c);
    return ~static_cast<uint32_t>(
        _mm256_movemask_epi8(_mm256_cmpeq_epi8(c, _mm256_setzero_si256())));
}

// The places of the 32 from s on where the three bytes (case bit cleared)
// are one of K keys, a bit each; key k's bytes are in bytes[3k] to
// bytes[3k + 2]. Reads s[0] to s[33].
template <int K>
__attribute__((target("avx2"))) inline uint32_t keys_at(const char* s, const __m256i* bytes) {
    const __m256i fold = _mm256_set1_epi8(static_cast<char>(0xDF));
    __m256i at[3];
    for (int j = 0; j < 3; ++j)
        at[j] = _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + j)), fold);
    __m256i m = _mm256_setzero_si256();
    for (int k = 0; k < K; ++k)
        m = _mm256_or_si256(
            m, _mm256_and_si256(_mm256_and_si256(_mm256_cmpeq_epi8(at[0], bytes[3 * k]),
                                                 _mm256_cmpeq_epi8(at[1], bytes[3 * k + 1])),
                                _mm256_cmpeq_epi8(at[2], bytes[3 * k + 2])));
    return static_cast<uint32_t>(_mm256_movemask_epi8(m));
}

// As buckets_at and keys_at, 64 places at a time. Read s[0] to s[65].
#define NALO_AVX512 __attribute__((target("avx2,avx512f,avx512bw")))
NALO_AVX512 inline __m512i nibble_table512(const std::array<uint8_t, 16>& a) {
    alignas(64) uint8_t four[64];
    for (int i = 0; i < 64; i += 16) std::memcpy(four + i, a.data(), 16);
    return _mm512_load_si512(four);
}

NALO_AVX512 inline __m512i bucket_bits512(const char* q, __m512i low, __m512i high) {
    const __m512i v = _mm512_loadu_si512(q);
    const __m512i lo = _mm512_and_si512(v, _mm512_set1_epi8(0x0F));
    const __m512i hi = _mm512_and_si512(_mm512_srli_epi16(v, 4), _mm512_set1_epi8(0x0D));
    return _mm512_and_si512(_mm512_shuffle_epi8(low, lo), _mm512_shuffle_epi8(high, hi));
}

NALO_AVX512 inline uint64_t buckets_at512(const char* s, const __m512i* tables, uint8_t* cand) {
    const __m512i c =
        _mm512_and_si512(_mm512_and_si512(bucket_bits512(s, tables[0], tables[1]),
                                          bucket_bits512(s + 1, tables[2], tables[3])),
                         bucket_bits512(s + 2, tables[4], tables[5]));
    const uint64_t places = _mm512_test_epi8_mask(c, c);
    if (places) _mm512_store_si512(cand, c);
    return places;
}

// Each key's three compares chained through the mask: a place survives
// only as long as every byte so far agreed.
template <int K>
NALO_AVX512 inline uint64_t keys_at512(const char* s, const __m512i* bytes) {
    const __m512i fold = _mm512_set1_epi8(static_cast<char>(0xDF));
    __m512i at[3];
    for (int j = 0; j < 3; ++j) at[j] = _mm512_and_si512(_mm512_loadu_si512(s + j), fold);
    __mmask64 m = 0;
    for (int k = 0; k < K; ++k) {
        __mmask64 key = _mm512_cmpeq_epi8_mask(at[0], bytes[3 * k]);
        key = _mm512_mask_cmpeq_epi8_mask(key, at[1], bytes[3 * k + 1]);
        m |= _mm512_mask_cmpeq_epi8_mask(key, at[2], bytes[3 * k + 2]);
    }
    return m;
}
#endif

std::atomic<VectorScan> vector_limit{VectorScan::Avx512};

// The widest vector scan the processor has and the limit allows.
VectorScan vector_scan() {
#if defined(__x86_64__)
    static const VectorScan have = [] {
        __builtin_cpu_init();
        if (__builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512f"))
            return VectorScan::Avx512;
        return __builtin_cpu_supports("avx2") ? VectorScan::Avx2 : VectorScan::Portable;
    }();
    return std::min(have, vector_limit.load(std::memory_order_relaxed));
#else
    return VectorScan::Portable;
#endif
}

}  // namespace

void limit_vector_scan(VectorScan widest) {
    vector_limit.store(widest, std::memory_order_relaxed);
}

// Pieces of four bytes or more are found by their four-byte pieces: with m
// the length of the shortest of them, every place where one stands holds
// one of its four-byte pieces at a multiple of m - 3, so only those places
// of the text are looked up in a table of the hashes of all of them (a bit
// each, 2 KB); where one is there, the pieces it belongs to are compared.
// Pieces of one to three bytes are looked for at every place, by their
// first byte, or their first two, in tables of their own.
//
// With AVX2, the long pieces are found instead by their first three bytes,
// at every place, 32 places at a time: each of up to eight buckets of
// three-byte keys has a bit in 16-entry tables indexed by the low and the
// high half of each of the three bytes (case bit cleared), and a place is
// looked at only where the tables of all six halves agree on a bucket.
// With few keys that is rare, and it costs no memory lookups at all. With
// up to four keys, comparing each key's three bytes at every place
// takes fewer instructions still, and lets through only places that hold one.
// With AVX-512 the same is done 64 places at a time (measured on the bench
// texts: 83 ns a text against 103 with AVX2).
struct ListGroup::Impl {
    std::vector<CompiledList> lists;
    std::vector<std::vector<uint32_t>> piece_of;  // per list, per pattern
    std::vector<std::string> pieces;              // folded, not empty, each once
    std::unordered_map<std::string, uint32_t> piece_ids;

    // Pieces of four bytes or more: their four-byte pieces, at which offset.
    struct Quad {
        uint32_t hash;
        uint32_t piece;
        uint32_t offset;
        bool operator<(const Quad& o) const { return hash < o.hash; }
    };
    std::vector<Quad> quads;  // sorted by hash
    std::vector<uint64_t> quad_bits = std::vector<uint64_t>((1u << QUAD_BITS) / 64);
    std::size_t shortest_long = 0;  // 0: no piece of four bytes or more

    // Pieces of one to three bytes.
    std::array<uint32_t, 256> single{};  // per folded byte: its piece + 1, or 0
    std::vector<uint64_t> pairs;         // bits by the first two folded bytes; empty: none
    std::vector<uint32_t> short_pieces;  // of two or three bytes
    bool any_single = false;

    // Lists by the pieces that may let them fit (may_fit): those that
    // always may, and per piece the lists with a pattern of that run.
    std::vector<uint64_t> always_lists;
    std::vector<std::vector<uint32_t>> lists_of_piece;

    // The nibble filter of the long pieces; `vector_ready` false: none
    // (no long piece, or too many different first three bytes).
    struct Triple {
        uint32_t key;
        std::vector<uint32_t> pieces;
    };
    struct Nibbles {
        std::array<std::array<uint8_t, 16>, 3> low{}, high{};  // per byte of the key
        std::array<std::vector<Triple>, 8> buckets;
    };
    Nibbles nibbles;
    std::size_t keys = 0;  // different first three bytes; with few, key k is alone in bucket k
    bool vector_ready = false;
    bool nibbles_stale = false;

    // Changes with every list added, in every group: a text scanned for
    // another group, or for this one before it grew, is scanned again.
    uint64_t version = 0;

    uint32_t piece_id(std::string_view run) {
        if (run.empty()) return NO_PIECE;
        std::string folded = folded_copy(run, true);
        auto [it, fresh] = piece_ids.try_emplace(folded, uint32_t(pieces.size()));
        if (!fresh) return it->second;
        const uint32_t id = it->second;
        pieces.push_back(folded);
        const auto* b = reinterpret_cast<const unsigned char*>(folded.data());
        if (folded.size() == 1) {
            single[b[0]] = id + 1;
            any_single = true;
        } else if (folded.size() < 4) {
            if (pairs.empty()) pairs.assign(65536 / 64, 0);
            set_bit(pairs, b[0] | std::size_t{b[1]} << 8);
            short_pieces.push_back(id);
        } else {
            for (uint32_t o = 0; o + 4 <= folded.size(); ++o) {
                const Quad q{quad_hash(quad_key(folded.data() + o)), id, o};
                quads.insert(std::upper_bound(quads.begin(), quads.end(), q), q);
                set_bit(quad_bits, q.hash);
            }
            if (shortest_long == 0 || folded.size() < shortest_long) shortest_long = folded.size();
            nibbles_stale = true;
        }
        return id;
    }

    void make_nibbles() {
        nibbles_stale = false;
        nibbles = Nibbles{};
        std::map<uint32_t, std::vector<uint32_t>> by_key;
        for (uint32_t id = 0; id < pieces.size(); ++id)
            if (pieces[id].size() >= 4) by_key[triple_key(pieces[id].data())].push_back(id);
        vector_ready = !by_key.empty() && by_key.size() <= MAX_TRIPLES;
        if (!vector_ready) return;
        // Neighbouring keys share a bucket: their first bytes tend to agree,
        // which keeps the tables of the bucket narrow.
        keys = by_key.size();
        std::size_t k = 0;
        for (auto& [key, ids] : by_key) {
            const std::size_t bucket = keys <= 8 ? k : k * 8 / keys;
            for (int j = 0; j < 3; ++j) {
                const uint32_t byte = (key >> (16 - 8 * j)) & 0xFF;
                nibbles.low[j][byte & 15] |= uint8_t(1u << bucket);
                nibbles.high[j][byte >> 4] |= uint8_t(1u << bucket);
            }
            nibbles.buckets[bucket].push_back({key, std::move(ids)});
            ++k;
        }
    }

    // The long pieces that start at the places base + k of the text, for
    // each bit k of `places`; cand[k]: the buckets whose keys may start
    // there (null: any of the first `keys`).
    void confirm(uint64_t places, const uint8_t* cand, std::size_t base, const char* t,
                 std::size_t n, PieceBits& held) const {
        for (; places; places &= places - 1) {
            const auto k = static_cast<std::size_t>(std::countr_zero(places));
            const std::size_t i = base + k;
            if (i + 4 > n) break;  // no long piece fits from here on
            const uint32_t key = triple_key(t + i);
            for (unsigned b = cand ? cand[k] : (1u << keys) - 1; b; b &= b - 1)
                for (const Triple& tri : nibbles.buckets[std::countr_zero(b)]) {
                    if (tri.key != key) continue;
                    for (uint32_t id : tri.pieces) {
                        const std::string& piece = pieces[id];
                        if (!held.has(id) && piece.size() <= n - i && equal_folded(t + i, piece))
                            held.set(id);
                    }
                }
        }
    }

#if defined(__x86_64__)
    // Every W places of the text through `places_at(s, cand)` (which reads
    // s[0] to s[W + 1]), the places it lets through confirmed. The last
    // places come from a copy with zeros behind it: no read past the text,
    // and what the zeros let through is ruled out by length.
    // Inlined into each caller, so that it and `places_at` are compiled for
    // the caller's instructions.
    template <std::size_t W, class PlacesAt>
    __attribute__((always_inline)) void scan_blocks(const char* t, std::size_t n, PieceBits& held,
                                                    uint8_t* cand, PlacesAt places_at) const {
        std::size_t p = 0;
        for (; p + W + 2 <= n; p += W)
            if (const uint64_t places = places_at(t + p)) confirm(places, cand, p, t, n, held);
        if (p + 4 > n) return;
        alignas(64) char tail[3 * W] = {};
        std::memcpy(tail, t + p, n - p);
        for (std::size_t q = 0; p + q + 4 <= n; q += W)
            if (const uint64_t places = places_at(tail + q))
                confirm(places, cand, p + q, t, n, held);
    }

    __attribute__((target("avx2"))) void scan_long_avx2(const char* t, std::size_t n,
                                                        PieceBits& held) const {
        switch (keys) {
            case 1:
                return scan_few_avx2<1>(t, n, held);
            case 2:
                return scan_few_avx2<2>(t, n, held);
            case 3:
                return scan_few_avx2<3>(t, n, held);
            case 4:
                return scan_few_avx2<4>(t, n, held);
            default:
                break;
        }
        const __m256i tables[6] = {
            nibble_table(nibbles.low[0]), nibble_table(nibbles.high[0]),
            nibble_table(nibbles.low[1]), nibble_table(nibbles.high[1]),
            nibble_table(nibbles.low[2]), nibble_table(nibbles.high[2]),
        };
        alignas(32) uint8_t cand[32];
        scan_blocks<32>(
            t, n, held, cand, [&](const char* s) __attribute__((target("avx2"))) {
                return buckets_at(s, tables, cand);
            });
    }

    NALO_AVX512 void scan_long_avx512(const char* t, std::size_t n, PieceBits& held) const {
        switch (keys) {
            case 1:
                return scan_few_avx512<1>(t, n, held);
            case 2:
                return scan_few_avx512<2>(t, n, held);
            case 3:
                return scan_few_avx512<3>(t, n, held);
            case 4:
                return scan_few_avx512<4>(t, n, held);
            default:
                break;
        }
        const __m512i tables[6] = {
            nibble_table512(nibbles.low[0]), nibble_table512(nibbles.high[0]),
            nibble_table512(nibbles.low[1]), nibble_table512(nibbles.high[1]),
            nibble_table512(nibbles.low[2]), nibble_table512(nibbles.high[2]),
        };
        alignas(64) uint8_t cand[64];
        scan_blocks<64>(t, n, held, cand,
                        [&](const char* s) NALO_AVX512 { return buckets_at512(s, tables, cand); });
    }

    template <int K>
    NALO_AVX512 void scan_few_avx512(const char* t, std::size_t n, PieceBits& held) const {
        __m512i bytes[3 * K];
        for (int k = 0; k < K; ++k) {
            const uint32_t key = nibbles.buckets[k].front().key;
            for (int j = 0; j < 3; ++j)
                bytes[3 * k + j] = _mm512_set1_epi8(static_cast<char>(key >> (16 - 8 * j)));
        }
        scan_blocks<64>(t, n, held, nullptr,
                        [&](const char* s) NALO_AVX512 { return keys_at512<K>(s, bytes); });
    }

    template <int K>
    __attribute__((target("avx2"))) void scan_few_avx2(const char* t, std::size_t n,
                                                       PieceBits& held) const {
        __m256i bytes[3 * K];
        for (int k = 0; k < K; ++k) {
            const uint32_t key = nibbles.buckets[k].front().key;
            for (int j = 0; j < 3; ++j)
                bytes[3 * k + j] = _mm256_set1_epi8(static_cast<char>(key >> (16 - 8 * j)));
        }
        scan_blocks<32>(
            t, n, held, nullptr, [&](const char* s) __attribute__((target("avx2"))) {
                return keys_at<K>(s, bytes);
            });
    }
#endif

    void scan(std::string_view text, PieceBits& held) const {
        held.clear((pieces.size() + 63) / 64);
        const std::size_t n = text.size();
        const char* t = text.data();
#if defined(__x86_64__)
        const VectorScan vector = vector_ready && n >= 4 ? vector_scan() : VectorScan::Portable;
        if (vector == VectorScan::Avx512) {
            scan_long_avx512(t, n, held);
        } else if (vector == VectorScan::Avx2) {
            scan_long_avx2(t, n, held);
        } else
#endif
            if (shortest_long != 0 && n >= 4) {
            const std::size_t step = shortest_long - 3;
            const uint64_t* const bits = quad_bits.data();
            auto probe = [bits, t](std::size_t p) {
                const uint32_t h = quad_hash(quad_key(t + p));
                return (bits[h >> 6] >> (h & 63)) & 1;
            };
            std::size_t p = 0;
            // Four places at a time: their lookups overlap, and a text is
            // mostly places that hold nothing.
            while (p + 3 * step + 4 <= n &&
                   !(probe(p) | probe(p + step) | probe(p + 2 * step) | probe(p + 3 * step)))
                p += 4 * step;
            for (; p + 4 <= n; p += step) {
                const uint32_t h = quad_hash(quad_key(t + p));
                if (!has_bit(quad_bits, h)) {
                    // Back to four at a time once past a place that holds something.
                    while (p + 4 * step + 4 <= n && !(probe(p + step) | probe(p + 2 * step) |
                                                      probe(p + 3 * step) | probe(p + 4 * step)))
                        p += 4 * step;
                    continue;
                }
                auto it = std::lower_bound(quads.begin(), quads.end(), Quad{h, 0, 0});
                for (; it != quads.end() && it->hash == h; ++it) {
                    const std::string& piece = pieces[it->piece];
                    if (p < it->offset || held.has(it->piece)) continue;
                    const std::size_t start = p - it->offset;
                    if (n - start >= piece.size() && equal_folded(t + start, piece))
                        held.set(it->piece);
                }
            }
        }
        if (!any_single && pairs.empty()) return;
        for (std::size_t i = 0; i < n; ++i) {
            const auto first = static_cast<unsigned char>(upper(t[i]));
            if (any_single && single[first]) held.set(single[first] - 1);
            if (pairs.empty() || i + 1 >= n) continue;
            const auto second = static_cast<unsigned char>(upper(t[i + 1]));
            if (!has_bit(pairs, first | std::size_t{second} << 8)) continue;
            for (uint32_t id : short_pieces)
                if (!held.has(id) && n - i >= pieces[id].size() && equal_folded(t + i, pieces[id]))
                    held.set(id);
        }
    }
};

void PieceBits::clear(std::size_t words) {
    size_ = words;
    if (words <= INLINE_WORDS) {
        std::fill(inline_, inline_ + words, 0);
    } else {
        heap_.assign(words, 0);
    }
}

ListGroup::ListGroup() : impl_(std::make_unique<Impl>()) {}
ListGroup::~ListGroup() = default;
ListGroup::ListGroup(ListGroup&&) noexcept = default;
ListGroup& ListGroup::operator=(ListGroup&&) noexcept = default;

std::size_t ListGroup::add(std::string_view list) {
    Impl& g = *impl_;
    CompiledList c = compile_list(list);
    std::vector<uint32_t> ids;
    const auto list_no = static_cast<uint32_t>(g.lists.size());
    bool always = false;
    for (const CompiledPattern& p : c.patterns) {
        // The longest run a match needs: for plain pieces joined by '*', the
        // longest piece.
        std::string_view run = p.run;
        if (p.only_stars)
            for (const std::string& piece : p.pieces)
                if (piece.size() > run.size()) run = piece;
        const uint32_t id = g.piece_id(run);
        ids.push_back(id);
        if (id == NO_PIECE || p.answer == -1) {
            always = true;
        } else {
            if (g.lists_of_piece.size() <= id) g.lists_of_piece.resize(id + 1);
            std::vector<uint32_t>& of = g.lists_of_piece[id];
            if (of.empty() || of.back() != list_no) of.push_back(list_no);
        }
    }
    g.always_lists.resize((list_no + 1 + 63) / 64, 0);
    if (always) set_bit(g.always_lists, list_no);
    g.lists.push_back(std::move(c));
    g.piece_of.push_back(std::move(ids));
    if (g.nibbles_stale) g.make_nibbles();
    static std::atomic<uint64_t> versions{0};
    g.version = ++versions;
    return g.lists.size() - 1;
}

const PieceBits& ListGroup::pieces_in(const MatchText& text) const {
    if (text.scanned_for_ != impl_->version) {
        impl_->scan(text.text(), text.pieces_held_);
        text.scanned_for_ = impl_->version;
    }
    return text.pieces_held_;
}

std::size_t ListGroup::size() const {
    return impl_->lists.size();
}

void ListGroup::may_fit(const MatchText& text, std::vector<uint64_t>& out) const {
    const Impl& g = *impl_;
    const PieceBits& held = pieces_in(text);
    out.assign(g.always_lists.begin(), g.always_lists.end());
    for (std::size_t w = 0; w < held.size(); ++w)
        for (uint64_t bits = held[w]; bits; bits &= bits - 1) {
            const std::size_t piece = w * 64 + static_cast<std::size_t>(std::countr_zero(bits));
            if (piece < g.lists_of_piece.size())
                for (uint32_t l : g.lists_of_piece[piece]) set_bit(out, l);
        }
}

int stristok(const MatchText& text, const ListGroup& group, std::size_t list) {
    const ListGroup::Impl& g = *group.impl_;
    const CompiledList& c = g.lists[list];
    const std::vector<uint32_t>& ids = g.piece_of[list];
    const PieceBits* held = nullptr;
    for (std::size_t k = 0; k < c.patterns.size(); ++k) {
        const CompiledPattern& p = c.patterns[k];
        if (ids[k] != NO_PIECE) {
            if (!held) held = &group.pieces_in(text);
            if (!held->has(ids[k])) continue;  // it lacks the run: no match
        }
        const bool hit = p.only_stars ? pieces_match(p, text, false)
                                      : match_folded(p.source, text.text(), p.fold) == 0;
        if (hit) return p.answer;
    }
    return c.patterns.back().answer == -1 ? 1 : 0;
}
