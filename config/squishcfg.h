// The readers that fill a Config's area table and own-address table at
// start-up: the Squish configuration (with its AreasBBS file), the Maximus
// area file, and the echotoss selection.
#ifndef NALO_CONFIG_SQUISHCFG_H
#define NALO_CONFIG_SQUISHCFG_H

#include <string>

class Env;
struct Config;

// Each reader reads its files through `env` (null: the default Env). A file
// that was opened but cannot be read to its end counts as one that cannot
// be opened, with a message that says why.

// Reads the Squish configuration `name`: Address, AreasBBS, EchoArea,
// LocalArea and NetArea lines. An AreasBBS line reads its file at once, or
// `areasbbs_override` (-a) instead when that is not null. Ends the run with
// level 203 when the file cannot be opened.
void read_squish_cfg(Config& config, const std::string& name, const char* areasbbs_override,
                     bool passthrough, Env* env = nullptr);

// Reads one AreasBBS file into the table (a warning when it cannot be opened).
void read_areasbbs(Config& config, const std::string& name, bool passthrough, Env* env = nullptr);

// Reads the Maximus area file `name` (-m). Ends the run with level 206 when
// it cannot be opened or is not in Maximus format.
void read_maximus_areas(Config& config, const std::string& name, Env* env = nullptr);

// Marks the areas chosen by the -f argument: the tags listed in the file of
// that name, or else the areas whose tags the argument accepts as a pattern
// list. Ends the run with level 210 and the usage text when the argument is
// neither a readable file nor a valid pattern.
void select_echotoss(Config& config, const std::string& arg, Env* env = nullptr);

#endif
