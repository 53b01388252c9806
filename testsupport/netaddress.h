// Short ways to build a network address and to show one in test output.
#ifndef NALO_TESTSUPPORT_NETADDRESS_H
#define NALO_TESTSUPPORT_NETADDRESS_H

#include <cstdint>
#include <string>

#include "msgapi.h"

inline NetAddress addr(uint16_t zone, uint16_t net, uint16_t node, uint16_t point = 0) {
    NetAddress a;
    a.zone = zone;
    a.net = net;
    a.node = node;
    a.point = point;
    return a;
}

// "zone:net/node.point", the point always written.
inline std::string show(const NetAddress& a) {
    return std::to_string(a.zone) + ":" + std::to_string(a.net) + "/" + std::to_string(a.node) +
           "." + std::to_string(a.point);
}

#endif
