// What the configuration readers produce: the area table, the own-address
// table, the sysop record, the primary netmail area and the rule list. It is
// filled once before the message base is opened and only read afterwards.
#ifndef NALO_CONFIG_CONFIG_H
#define NALO_CONFIG_CONFIG_H

#include <array>
#include <cstddef>
#include <deque>
#include <span>
#include <vector>

#include "config/area.h"
#include "config/check.h"
#include "config/rules.h"
#include "msgapi.h"

struct Config {
    Config() = default;
    // Rules point into the area table (DestArea), so a Config is moved,
    // never copied.
    Config(const Config&) = delete;
    Config& operator=(const Config&) = delete;
    Config(Config&&) = default;
    Config& operator=(Config&&) = default;

    // The area table in the order in which the tags were first defined. A
    // deque keeps every Area at its address while the table grows, so
    // pointers taken by rules stay valid when later lines add areas.
    std::deque<Area> area_root;
    AreaIndex area_index;  // find_area's index of area_root

    // Own addresses in the order of the Address lines; address[0] is the
    // primary address, address[0 .. numaddr) are in use.
    std::array<NetAddress, MAXADDR> address{};
    int numaddr = 0;

    SysopRecord sysop;
    PrimaryNetmail netmail_area;

    // The rules in file order; the first one that fits a message acts on it.
    std::vector<FwdRule> fwd_root;

    // The AreasBBS files the Squish configuration named (and that were read
    // or tried), and the lines the readers found doubtful, for the
    // configuration check.
    std::vector<std::string> areasbbs_files;
    std::vector<ConfigNote> notes;

    // The own addresses in use.
    std::span<const NetAddress> own_addresses() const {
        return {address.data(), static_cast<std::size_t>(numaddr)};
    }
};

#endif
