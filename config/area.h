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

// How an area is stored: a directory of *.MSG files, or a base of a few
// files (Squish: marked "-$" on its area line; JAM: "-J").
enum class AreaFormat : uint8_t { Sdm, Squish, Jam };

// One message area. Tags and paths are held in full, however long.
struct Area {
    std::string tag;                      // compared without regard to case
    std::string path;                     // directory of a *.MSG area, base name of a base
    AreaFormat format = AreaFormat::Sdm;  // how it is stored
    bool echo = false;                    // echomail or local area; clear: netmail area
    bool selected = false;                // chosen by the echotoss selection (-f)
};

// The type an area of `format` is opened with, marked TypeEcho when it is an
// echo or local area: a JAM base marks new messages echomail or netmail by it.
inline uint16_t area_type(AreaFormat format, bool echo) {
    uint16_t type = TypeSdm;
    switch (format) {
        case AreaFormat::Squish:
            type = TypeSquish;
            break;
        case AreaFormat::Jam:
            type = TypeJam;
            break;
        case AreaFormat::Sdm:
            break;
    }
    return static_cast<uint16_t>(type | (echo ? TypeEcho : 0));
}
inline uint16_t area_type(const Area& a) {
    return area_type(a.format, a.echo);
}

// A base (Squish or JAM) keeps its messages in a few files, and NALO its
// position in a file of numbers beside them; a *.MSG area is a directory.
inline bool is_base(AreaFormat format) {
    return format != AreaFormat::Sdm;
}

// The format's name, as the configuration check prints it.
const char* area_format_name(AreaFormat format);

// Whether an area definition ("tag path options...") carries both the
// Squish and the JAM mark; it is then taken as JAM.
bool marked_squish_and_jam(std::string_view text);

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
    AreaFormat format = AreaFormat::Sdm;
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
void enter_area(Config& config, std::string_view tag, std::string_view path, AreaFormat format,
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
