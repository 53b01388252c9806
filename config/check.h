// The configuration check (-t): what the readers found doubtful while they
// read (addresses that do not parse), what is doubtful about the rules once
// everything is read, and the summary the sysop reads to see what the
// configuration says.
#ifndef NALO_CONFIG_CHECK_H
#define NALO_CONFIG_CHECK_H

#include <string>
#include <string_view>
#include <vector>

struct Config;
struct FwdRule;

// A doubtful line of a configuration file.
struct ConfigNote {
    std::string file;
    long line = 0;
    std::string text;
};

// Whether `text` is one whole address: [zone ':'] [net '/'] node ['.' point]
// or '.' point, each part a number below 65536 or, with `wildcards`, '*'
// (or -1, which reads as any value too).
bool address_parses(std::string_view text, bool wildcards);

// Notes `text` in config.notes when it is not an address.
// Notes an area definition that carries both the Squish and the JAM mark.
void note_area_marks(Config& config, const std::string& file, long line, std::string_view text);

void note_address(Config& config, const std::string& file, long line, std::string_view text,
                  bool wildcards);

// The doubtful points of the rules, in rule order: a rule that acts on every
// message or in no area, a block never closed, a Forward or Move without
// DestArea, a Reply without ReplyFrom, an Area pattern that names no area.
std::vector<ConfigNote> check_rules(const Config& config, const std::string& rule_file);

// What a rule looks at ("in echo areas; Area FIDO.*; To Joe Sysop") and what
// it does ("forward to LOCAL.SYSOP, report").
std::string rule_conditions(const FwdRule& rule);
std::string rule_action(const Config& config, const FwdRule& rule);

// Prints the summary of the configuration and warns (through Error, level 0)
// of every note and every doubtful rule.
void print_config_check(const Config& config, const std::string& squish_cfg,
                        const std::string& rule_file);

#endif
