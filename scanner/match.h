// Rule matching: finds the first rule of the rule list that fits a scanned
// message and works out the message's origin address on the way.
#ifndef NALO_SCANNER_MATCH_H
#define NALO_SCANNER_MATCH_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/area.h"
#include "config/config.h"
#include "config/rules.h"
#include "msgapi.h"
#include "scanner/scan.h"
#include "text/match.h"

// What matching hands to the action of the matched rule.
struct MatchResult {
    const FwdRule* rule = nullptr;
    NetAddress origin;                       // origin address of the message
    std::optional<std::size_t> origin_line;  // position of the Origin line in the text
    std::optional<std::string> msgid;        // the "MSGID: ..." control token
    int aka = 0;                             // best own address (index into `address`)
};

// The best own address for the message: config.address[aka].
inline const NetAddress& own_address(const Config& config, const MatchResult& r) {
    return config.address[static_cast<std::size_t>(r.aka)];
}

// The origin address of a message: the address of its MSGID token, else
// (always looked for in echo areas) the address in parentheses at the end of
// its Origin line, else the header's. Fills origin, origin_line and msgid.
void origin_address(bool echo, const Xmsg& header, std::string_view text, const char* ctrl,
                    MatchResult& result);

// The pattern lists of every rule, made ready once for the run: one group
// per kind of text they are tried on, so that the runs of plain characters
// of all of a message's rules are found in one pass over each of its texts.
struct RuleLists {
    ListGroup areas, subjects, to_names, from_names, texts;
    struct Ids {  // a rule's lists in the groups
        std::size_t area = 0, subj = 0, text = 0;
        std::vector<std::size_t> to, from;
    };
    std::vector<Ids> rules;  // in the order of config.fwd_root
    // Per group, the rules that a text can still fit, as bits by rule
    // number: those that ask nothing of the group, and per list the rules
    // that use it. A message's rules are narrowed by all groups at once
    // before any rule is walked.
    struct Gate {
        std::vector<uint64_t> free;
        std::vector<std::vector<uint64_t>> rules_of_list;
    };
    Gate area_gate, subj_gate, to_gate, from_gate, text_gate;
};
RuleLists make_rule_lists(const Config& config);

// The first rule of config.fwd_root that fits the message, or null; `result`
// then holds the rule and the origin address, origin line and MSGID token.
// `lists` are those of make_rule_lists(config); without them they are made
// for this one call. The message's text is read (read_text) only when a
// rule looks at it or one fits; a message whose text cannot be read fits
// no rule.
const FwdRule* match_rules(const Config& config, ScannedMessage& m, MatchResult& result,
                           const RuleLists& lists);
const FwdRule* match_rules(const Config& config, ScannedMessage& m, MatchResult& result);

// Ends an echo message's text before its SEEN-BY and PATH lines (searched
// from 10 bytes behind the Origin line) and sets text_len to the length up to
// and including the NUL put there.
void cut_echo_text(ScannedMessage& m, std::size_t origin_line);

// Position of the Origin line in the text (its leading line end), if any.
std::optional<std::size_t> find_origin_line(std::string_view text);

// The message text as a C string: up to its first NUL, never past its buffer.
std::string_view c_text(const std::vector<char>& text);

// A NUL-terminated header field as a view that never runs past the field.
template <std::size_t N>
std::string_view field(const char (&f)[N]) {
    const void* nul = std::memchr(f, '\0', N);
    return {f, nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - f) : N};
}

// Stores the text in a header field, cut to leave room for a NUL, the rest
// of the field zeroed.
template <std::size_t N>
void set_field(char (&f)[N], std::string_view text) {
    std::memset(f, 0, N);
    std::memcpy(f, text.data(), std::min(text.size(), N - 1));
}

#endif
