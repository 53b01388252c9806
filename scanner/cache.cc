// The cache of open areas.
#include "scanner/cache.h"

#include <sys/stat.h>

#include "config/cfgline.h"
#include "scanner/dryrun.h"
#include "scanner/msglink.h"
#include "scanner/run.h"
#include "text/error.h"
#include "util/fd.h"

namespace {

// The file that stands for an area on disk: the directory of a *.MSG area,
// the data file of a Squish base, the header file of a JAM base.
bool stat_area(Env* env, const std::string& path, uint16_t type, struct stat& st) {
    const std::string name = (type & TypeSquish) ? path + ".sqd"
                             : (type & TypeJam)  ? path + ".jhr"
                                                 : path;
    return RetryOnEintr([&] { return env->Stat(name.c_str(), &st); }) == 0;
}

// Paths that differ only in letter case name one area where the file system
// ignores case. Where it does not, they are two areas, and handing out one
// for the other would put messages into the wrong area; so such paths count
// as one only when they lead to the same file.
bool same_area(Env* env, const std::string& cached, const std::string& wanted, uint16_t type) {
    if (cached == wanted) return true;
    if (!same_text(cached, wanted)) return false;
    struct stat a, b;
    return stat_area(env, cached, type, a) && stat_area(env, wanted, type, b) &&
           a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

void close_slot(Run& run, CachedArea& slot) {
    MsgArea* area = slot.area;
    slot.area = nullptr;
    if (run.cur_area == area) run.cur_area = nullptr;
    // A dry run's Env refuses the upkeep a close may write (a base header
    // that names the base otherwise): nothing to warn of there.
    if (area->operations->CloseArea(area) != 0 && !run.settings.dry_run)
        Error(0, 0, {"Could not close area `", slot.path, "'"});
}

}  // namespace

MsgArea* InitCachedAreas(Run& run, const std::string& path, AreaFormat format) {
    for (CachedArea& slot : run.cached_area) slot = CachedArea{};
    run.cur_area = nullptr;
    const uint16_t type = area_type(format, false);
    // (With no path at all the open fails, in a dry run as in a real one.)
    if (run.settings.dry_run && !path.empty() && !area_exists(run, path, format)) {
        dry_run_line(run, "Would create the primary netmail area `" + path + "'");
        print_dry_run_lines(run);
        return nullptr;
    }
    MsgArea* area = run.cache_open_area(
        path.c_str(), run.settings.dry_run ? AreaOpenReadOnly : AreaCreateIfMissing, type);
    if (!area)
        Error(201, 0, {"Can't open/create primary netmail area `", path, "'", OpenFailureNote()});
    run.cached_area[0] = CachedArea{path, area, 0};
    return area;
}

MsgArea* OpenCachedArea(Run& run, const std::string& path, uint16_t mode, uint16_t type,
                        bool make_current) {
    auto& cached_area = run.cached_area;
    for (int i = 1; i < CACHE_SLOTS; ++i) ++cached_area[i].age;

    int candidate = 1;
    int32_t best_age = 0;
    for (int i = 0; i < CACHE_SLOTS; ++i) {
        CachedArea& slot = cached_area[i];
        if (slot.area && same_area(run.env_or_default(), slot.path, path, type)) {
            if (i != 0) --slot.age;
            if (make_current) run.cur_area = slot.area;
            return slot.area;
        }
        if (slot.age > best_age && (!slot.area || slot.area != run.cur_area)) {
            candidate = i;
            best_age = slot.age;
        }
    }

    int target = candidate;
    for (int i = 1; i < CACHE_SLOTS; ++i) {
        if (!cached_area[i].area) {
            target = i;
            break;
        }
    }

    CachedArea& slot = cached_area[target];
    if (slot.area) close_slot(run, slot);
    if (run.settings.dry_run) mode = AreaOpenReadOnly;  // a dry run changes no area
    slot.area = run.cache_open_area(path.c_str(), mode, type);
    if (slot.area) {
        slot.age = 0;
        // Locked, an area keeps its index in memory for reading; one that
        // cannot be locked is read from the files, as well.
        (void)slot.area->operations->Lock(slot.area);
        slot.path = path;
    }
    if (make_current) run.cur_area = slot.area;
    return slot.area;
}

void CloseCachedAreas(Run& run, AreaFormat format) {
    bool primary_open = run.cached_area[0].area != nullptr;
    std::string primary = run.cached_area[0].path;
    for (CachedArea& slot : run.cached_area)
        if (slot.area) close_slot(run, slot);
    run.cur_area = nullptr;
    if (!primary_open || format != AreaFormat::Squish || run.settings.dry_run) return;

    MsgArea* area = run.cache_open_area(primary.c_str(), AreaOpenExisting, TypeSquish);
    if (!area) {
        Error(0, 0, {"Can't open netmail area `", primary, "'", OpenFailureNote()});
        return;
    }
    (void)area->operations->Lock(area);
    if (area->operations->CloseArea(area) != 0)
        Error(0, 0, {"Could not close area `", primary, "'"});
}

std::string OpenFailureNote() {
    const char* why = msglink::MsgOpenFailure();
    return why && *why ? std::string(" (") + why + ")" : std::string();
}

bool CachedAreasOpen(const Run& run) {
    for (const CachedArea& slot : run.cached_area)
        if (slot.area) return true;
    return false;
}
