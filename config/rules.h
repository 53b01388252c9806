// The rule file (NALO.cfg): areas it adds, the sysop, and the rule blocks
// that select messages and say what to do with them. Read once at start-up
// into a Config; the scan only reads what is built here.
#ifndef NALO_CONFIG_RULES_H
#define NALO_CONFIG_RULES_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/area.h"
#include "msgapi.h"

class CfgFile;
class Env;
struct Config;

// The function of a rule block, named by its opener.
enum RuleFunction : uint8_t {
    FwdForward = 0,    // "Forward {"
    FwdKill = 1,       // "Kill {"
    FwdReply = 2,      // "Reply {"
    FwdReaddress = 3,  // "ReAddress {"
    FwdNotify = 4,     // "Notify {"
    FwdTwit = 5,       // "Twit {"
};

// Longest name kept from a From, To, NewAddress or ReplyFrom line, and from
// the Sysop line; longer names are cut.
constexpr std::size_t RULE_NAME_MAX = 79;
constexpr std::size_t SYSOP_NAME_MAX = 127;

// Lines inside a block hold at most this many characters; the rest of a
// longer line is read as a line of its own.
constexpr std::size_t RULE_LINE_MAX = 253;

// `new_attr` when no NewAttrib or ReplyAttrib line was given.
constexpr int32_t NEW_ATTR_NONE = -1;

// One entry of a From or To list.
struct NameAddr {
    // Name pattern, matched through stristok as a list of one pattern: a
    // leading '!' negates it, a leading double quote keeps its case. Holds
    // no digits; an empty name accepts only an empty name.
    std::string name;
    // Address pattern: ADDR_ANY in a part fits any value; all zero = no
    // address condition.
    NetAddress addr;
};

// One rule block. Pattern lists hold their patterns joined by 0x01 (see
// text/match.h); an absent list or text means "no condition" / "not given".
struct FwdRule {
    std::optional<std::string> subj;  // Subj: the subject must be accepted
    std::vector<NameAddr> from;       // From: one entry must fit the sender
    std::vector<NameAddr> to;         // To: one entry must fit the addressee
    std::optional<std::string> text;  // Text: the message text must be accepted
    std::optional<std::string> area;  // Area: the scanned area's tag must be accepted

    std::optional<std::string> file;        // File: twit file, or leading text of a new message
    std::optional<std::string> reply_subj;  // ReplySubj
    std::optional<std::string> reply_name;  // ReplyFrom (may be empty)

    // DestArea: destination of a forwarded or moved copy; a rule never acts
    // on messages of its own destination area. Points into the area_root of
    // the Config the rule was read into.
    Area* dest = nullptr;

    uint32_t attr = 0;                 // Attrib: bits that must all be set; 0 = none
    int32_t new_attr = NEW_ATTR_NONE;  // NewAttrib, ReplyAttrib; holds AttrLocal when given

    std::optional<std::string> new_name;  // NewAddress name, when not empty
    NetAddress new_addr;                  // NewAddress address; all zero = not given
    NetAddress reply_addr;                // ReplyFrom address; all zero = not given

    RuleFunction function = FwdForward;
    bool mark_received = false;  // MarkReceived
    bool echomail = false;       // Echomail / NoEchomail: applies in echo areas
    bool netmail = false;        // Netmail / NoNetmail: applies in netmail areas
    bool kill = false;           // Kill, Move: the scanned message is killed afterwards
    bool with_text = false;      // Quote: the text is carried into the new message
    bool report = false;         // Report: entered in the new-mail report
    bool quiet = false;          // Quiet: the forwarded copy gets no forwarding note

    // Where the block stands in the rule file, for the configuration check:
    // the line of its opener, whether a '}' closed it (or the end of the
    // file did), and each Area pattern with its line.
    long line = 0;
    bool closed = false;
    std::vector<std::pair<long, std::string>> area_lines;
};

// A new rule of `function` with that function's defaults.
FwdRule default_rule(RuleFunction function);

// The open rule file while it is read: its name as opened (for messages)
// and the number of lines read so far, counting every line.
struct RuleFile {
    std::string name;
    CfgFile* f = nullptr;
    long line_no = 0;
};

// Reads one block, from the line after its opener up to and including its
// closing '}' line (or the end of the file), and appends its rule to
// config.fwd_root. DestArea names an area of config.area_root. Errors end the
// run with level 202.
void add_fwd(Config& config, RuleFile& file, RuleFunction function);

// Reads the rule file `name` into config: fwd_root, the area table
// (EchoArea, NetArea) and the sysop record. `passthrough` is the -p switch.
// A file that cannot be opened ends the run with level 203; every error in
// it with 202. The file is read through `env` (null: the default Env); one
// that cannot be read to its end ends the run with 203 as well.
void read_rule_file(Config& config, const std::string& name, bool passthrough, Env* env = nullptr);

#endif
