// The area table, the own-address table, the sysop record and the primary
// netmail area, and the readers that fill them at start-up: the Squish
// configuration (with its AreasBBS file), the Maximus area file and the
// echotoss selection. Everything here is built once before the message base
// is opened and only read afterwards.
#ifndef NALO_CONFIG_AREA_H
#define NALO_CONFIG_AREA_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <string_view>

#include "msgapi.h"

// One message area. Tags and paths are held in full, however long.
struct Area {
    std::string tag;        // compared without regard to case
    std::string path;       // directory of a *.MSG area, base name of a Squish area
    bool squish = false;    // Squish format; clear: *.MSG
    bool echo = false;      // echomail or local area; clear: netmail area
    bool selected = false;  // chosen by the echotoss selection (-f)
};

// The type an area is opened with: Squish, or *.MSG with its echo flag.
inline uint16_t area_type(const Area& a) {
    return a.squish ? TypeSquish : static_cast<uint16_t>(TypeSdm | (a.echo ? TypeEcho : 0));
}

// The area table in the order in which the tags were first defined. A deque
// keeps every Area at its address while the table grows, so pointers taken
// by rules (DestArea) stay valid when later lines add areas.
extern std::deque<Area> area_root;

// Parses one area definition and enters it into the table.
//   text:       the rest of a configuration line behind its keyword, or a
//               whole AreasBBS line
//   echo:       becomes the area's echo flag
//   areasbbs:   the text is an AreasBBS line ("[#][$]path tag nodes...");
//               otherwise a definition "tag path options..."
//   passthrough: the -p switch; without it passthrough areas are dropped
// A known tag is rewritten in place by a configuration definition and left
// alone by an AreasBBS line. A text with fewer than two words adds nothing.
void add_area(std::string_view text, bool echo, bool areasbbs, bool passthrough);

// A NetArea line (Squish configuration or rule file): sets the primary
// netmail area when it is still unset, then add_area with the echo flag clear.
void add_netarea(std::string_view text, bool passthrough);

// The first area whose tag equals `tag` without regard to case, or null.
Area* find_area(std::string_view tag);

// Appends a new, empty Area at the end of the table and returns it. Fill in
// its tag before the next find_area: look-ups go through an index of tags
// that takes new records in at the next look-up. Change tags only through
// add_area and empty the table only with reset_config.
Area* alloc_area();

// Own addresses in the order of the Address lines; address[0] is the
// primary address. Addresses beyond the 255th are not kept.
constexpr std::size_t MAXADDR = 255;
extern std::array<NetAddress, MAXADDR> address;
extern int numaddr;

// The own addresses in use: address[0 .. numaddr).
inline std::span<const NetAddress> own_addresses() {
    return {address.data(), static_cast<std::size_t>(numaddr)};
}

// The sysop record, set by the rule file's Sysop line.
struct SysopRecord {
    std::string name = "Sysop";
    NetAddress addr;
};
extern SysopRecord sysop;

// The primary netmail area: set by the first NetArea line read (Squish
// configuration, else rule file); the path stays empty when there is none.
struct PrimaryNetmail {
    std::string path;
    bool squish = false;
};
extern PrimaryNetmail netmail_area;

// Reads the Squish configuration `name`: Address, AreasBBS, EchoArea,
// LocalArea and NetArea lines. An AreasBBS line reads its file at once, or
// `areasbbs_override` (-a) instead when that is not null. Ends the run with
// level 203 when the file cannot be opened.
void read_squish_cfg(const std::string& name, const char* areasbbs_override, bool passthrough);

// Reads one AreasBBS file into the table (a warning when it cannot be opened).
void read_areasbbs(const std::string& name, bool passthrough);

// Reads the Maximus area file `name` (-m). Ends the run with level 206 when
// it cannot be opened or is not in Maximus format.
void read_maximus_areas(const std::string& name);

// Marks the areas chosen by the -f argument: the tags listed in the file of
// that name, or else the areas whose tags the argument accepts as a pattern
// list. Ends the run with level 210 and the usage text when the argument is
// neither a readable file nor a valid pattern.
void select_echotoss(const std::string& arg);

// Empties every table of this file (for tests that read several setups).
void reset_config();

#endif
