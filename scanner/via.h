// Choosing which own address speaks for the system towards another address,
// and the Via line a moved or readdressed netmail message gets.
#ifndef NALO_SCANNER_VIA_H
#define NALO_SCANNER_VIA_H

#include <cstdint>
#include <ctime>
#include <span>
#include <vector>

#include "msgapi.h"

struct Config;

// Index of the own address (config.address) that fits `addr` best: the first
// one with the longest run of equal leading parts (zone, net, node, point).
// 0 when none shares the zone, and when there are no own addresses.
int findaka(const Config& config, const NetAddress& addr);

// The same over any table of addresses.
int findaka(std::span<const NetAddress> table, const NetAddress& addr);

// Appends a Via line naming `name` ("move" or "readdr") and the own address
// `own` to the message text. `text` is the text buffer (empty: no text), `len`
// how many of its bytes are in use (it may count trailing NULs, which the
// line replaces); bytes past `len` are dropped. Afterwards `len` counts the
// line too and `text` holds len + 1 bytes, the last one NUL. A text that ends
// in a line end, or is empty, gets the short form without the name.
// The time shown is the current one; `now` is for callers that fix it.
void add_via(const char* name, std::vector<char>& text, uint32_t& len, const NetAddress& own);
void add_via(const char* name, std::vector<char>& text, uint32_t& len, const NetAddress& own,
             std::time_t now);

#endif
