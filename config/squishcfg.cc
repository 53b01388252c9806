// Squish configuration, AreasBBS file, Maximus area file, echotoss selection.
#include "config/area.h"
#include "config/cfgline.h"

std::deque<Area> area_root;
std::array<NetAddress, MAXADDR> address{};
int numaddr = 0;
SysopRecord sysop;
PrimaryNetmail netmail_area;

Area* find_area(std::string_view tag) {
    for (Area& a : area_root)
        if (same_text(a.tag, tag)) return &a;
    return nullptr;
}

Area* alloc_area() {
    return &area_root.emplace_back();
}

void add_area(std::string_view, bool, bool, bool) {}
void add_netarea(std::string_view, bool) {}
void read_squish_cfg(const std::string&, const char*, bool) {}
void read_areasbbs(const std::string&, bool) {}
void read_maximus_areas(const std::string&) {}
void select_echotoss(const std::string&) {}

void reset_config() {
    area_root.clear();
    address = {};
    numaddr = 0;
    sysop = SysopRecord{};
    netmail_area = PrimaryNetmail{};
}
