// The records of the area table and of the own system, and the entering of
// area definitions and own addresses into a Config.
#ifndef NALO_CONFIG_AREA_H
#define NALO_CONFIG_AREA_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "msgapi.h"

struct Config;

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

// Look-ups by tag go through an index of folded tags, so that reading a few
// thousand areas does not compare every tag with every other. Records
// appended by alloc_area are indexed lazily at the next look-up, which lets a
// caller fill the tag of a new record first.
struct AreaIndex {
    std::unordered_map<std::string, std::size_t> tags;  // folded tag -> position
    std::size_t indexed = 0;                            // records indexed so far
};

// Own addresses beyond the 255th are not kept.
constexpr std::size_t MAXADDR = 255;

// The sysop record, set by the rule file's Sysop line.
struct SysopRecord {
    std::string name = "Sysop";
    NetAddress addr;
};

// The primary netmail area: set by the first NetArea line read (Squish
// configuration, else rule file); the path stays empty when there is none.
struct PrimaryNetmail {
    std::string path;
    bool squish = false;
};

// Parses one area definition and enters it into the table.
//   text:       the rest of a configuration line behind its keyword, or a
//               whole AreasBBS line
//   echo:       becomes the area's echo flag
//   areasbbs:   the text is an AreasBBS line ("[#][$]path tag nodes...");
//               otherwise a definition "tag path options..."
//   passthrough: the -p switch; without it passthrough areas are dropped
// A known tag is rewritten in place by a configuration definition and left
// alone by an AreasBBS line. A text with fewer than two words adds nothing.
void add_area(Config& config, std::string_view text, bool echo, bool areasbbs, bool passthrough);

// A NetArea line (Squish configuration or rule file): sets the primary
// netmail area when it is still unset, then add_area with the echo flag clear.
void add_netarea(Config& config, std::string_view text, bool passthrough);

// Enters an area: the record of a known tag is rewritten in place (and is no
// longer selected), an unknown tag is appended.
void enter_area(Config& config, std::string_view tag, std::string_view path, bool squish,
                bool echo);

// Appends the addresses of an Address line (separated by white space) to the
// own-address table, as long as it has room.
void add_addresses(Config& config, std::string_view list);

// The first area whose tag equals `tag` without regard to case, or null.
Area* find_area(Config& config, std::string_view tag);

// Appends a new, empty Area at the end of the table and returns it. Fill in
// its tag before the next find_area: look-ups go through the index of tags,
// which takes new records in at the next look-up. Change tags only through
// add_area.
Area* alloc_area(Config& config);

#endif
