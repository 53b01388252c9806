// The cache of open areas, held by the Run (cached_area, cur_area). Every
// area of a run is opened through it, by run.cache_open_area: the primary
// netmail area sits in slot 0 for the whole run, the area being scanned and
// the destination areas of rules share the other eleven slots. Every area
// the cache opens but the primary one is locked, so a Squish area keeps its
// index in memory for reading; every change still reaches the files at once.
#ifndef NALO_SCANNER_CACHE_H
#define NALO_SCANNER_CACHE_H

#include <array>
#include <cstdint>
#include <string>

#include "config/area.h"
#include "msgapi.h"

struct Run;

constexpr int CACHE_SLOTS = 12;

struct CachedArea {
    std::string path;         // the path the slot was opened with
    MsgArea* area = nullptr;  // the open area, or null
    int32_t age = 0;          // look-ups since the slot was opened, less its own hits
};

// Empties the cache and opens the primary netmail area into slot 0 (not
// locked). Ends the run with level 201 when it can be neither opened nor
// created.
MsgArea* InitCachedAreas(Run& run, const std::string& path, AreaFormat format);

// The open area for `path`, opened (and locked) into a free or reused slot
// when it is not in the cache yet. With make_current the result (null when
// the open failed) becomes cur_area. Null when the area cannot be opened;
// the caller reports that.
MsgArea* OpenCachedArea(Run& run, const std::string& path, uint16_t mode, uint16_t type,
                        bool make_current);

// Closes every cached area, slot 0 included. A Squish primary netmail area is
// then opened, locked and closed once more. Warnings only; the cache is empty
// afterwards, so a second call does nothing.
void CloseCachedAreas(Run& run, AreaFormat format);

// True while the cache holds areas that CloseCachedAreas would close.
bool CachedAreasOpen(const Run& run);

// What the library found wrong in the area whose open just failed, as the
// end of the line that says so (" (`x.sqd' is no Squish base: ...)"); ""
// when it told nothing more.
std::string OpenFailureNote();

#endif
