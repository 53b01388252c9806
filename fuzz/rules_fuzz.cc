// The rule-file reader (config/rules.h) on any file, read from memory.
//
// Input: the rule file. A few areas stand in the table before it is read,
// as the Squish configuration would put them there, so that DestArea lines
// can name them. A file the reader refuses ends with NaloExit, as a run
// does; one it takes must give rules that keep the promises of rules.h.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config/area.h"
#include "config/config.h"
#include "config/rules.h"
#include "text/error.h"
#include "text/match.h"
#include "util/mem_env.h"

namespace {

[[noreturn]] void Fail(const char* what, std::string_view detail) {
    std::fprintf(stderr, "rule file: %s: \"%.*s\"\n", what, int(detail.size()), detail.data());
    std::abort();
}

void CheckList(const std::optional<std::string>& list, const char* what) {
    if (!list) return;
    // Every argument was validated on its way in, so the list as one text
    // is a valid pattern. (A byte 0x01 inside an argument splits it in the
    // list: its pieces need not be valid each, and the matcher copes.)
    if (is_valid_pattern(*list) != 0) Fail(what, *list);
    // Usable on any text.
    for (std::string_view text : {"", "Joe Sysop", "FIDO.TECH"}) (void)stristok(text, *list);
}

void CheckName(const std::string& name, std::size_t max, const char* what) {
    if (name.size() > max) Fail(what, name);
}

void CheckNames(const std::vector<NameAddr>& list, const char* what) {
    for (const NameAddr& na : list) {
        CheckName(na.name, RULE_NAME_MAX, what);
        if (na.name.find_first_of("0123456789") != std::string::npos) Fail(what, na.name);
        if (is_valid_pattern(na.name) != 0) Fail(what, na.name);
        (void)stristok("Joe Sysop", na.name);
    }
}

void CheckRules(const Config& config) {
    for (const FwdRule& r : config.fwd_root) {
        if (r.function > FwdTwit) Fail("function out of range", "");
        CheckList(r.subj, "Subj list");
        CheckList(r.text, "Text list");
        CheckList(r.area, "Area list");
        CheckNames(r.from, "From name");
        CheckNames(r.to, "To name");
        if (r.new_name) CheckName(*r.new_name, RULE_NAME_MAX, "NewAddress name");
        if (r.reply_name) CheckName(*r.reply_name, RULE_NAME_MAX, "ReplyFrom name");
        if (r.function == FwdTwit && !r.file) Fail("Twit rule without File", "");
        if (r.dest) {
            bool found = false;
            for (const Area& a : config.area_root) found = found || &a == r.dest;
            if (!found) Fail("DestArea outside the area table", "");
        }
        if (r.new_attr != NEW_ATTR_NONE && !(uint32_t(r.new_attr) & AttrLocal))
            Fail("new attributes without Local", "");
    }
    CheckName(config.sysop.name, SYSOP_NAME_MAX, "Sysop name");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Error writes to the console; the runs would only fill the terminal.
    if (!std::freopen("/dev/null", "w", stdout)) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    MemEnv env;
    env.PutFile("NALO.cfg", std::string_view(reinterpret_cast<const char*>(data), size));
    Config config;
    enter_area(config, "NETMAIL", "mail/netmail", AreaFormat::Squish, false);
    enter_area(config, "LOCAL.SYSOP", "mail/sysop", AreaFormat::Squish, true);
    enter_area(config, "FIDO.TECH", "mail/fidotech", AreaFormat::Sdm, true);
    try {
        read_rule_file(config, "NALO.cfg", false, &env);
    } catch (const NaloExit& e) {
        if (e.level != 202) Fail("exit level other than 202", std::to_string(e.level));
        return 0;
    }
    CheckRules(config);
    return 0;
}
