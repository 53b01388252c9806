/*
 * Ranks own addresses by how many leading parts they share with a given one, and appends a Via
 * line to a message text. Both short overloads only supply an argument, the configured table or
 * the current time, and pass the work on. Appending first brings the length and the buffer into
 * step, then formats the line in a fixed buffer, and only then changes the text.
 */
#include "scanner/via.h"

#include <cstdio>
#include <new>

#include "config/config.h"
#include "text/address.h"
#include "text/error.h"
#include "text/strings.h"

int findaka(std::span<const NetAddress> table, const NetAddress& addr) {
    int best = 0;
    int best_depth = 0;
    for (std::size_t i = 0; i < table.size(); ++i) {
        const NetAddress& own = table[i];
        const uint16_t mine[] = {own.zone, own.net, own.node, own.point};
        const uint16_t theirs[] = {addr.zone, addr.net, addr.node, addr.point};
        int depth = 0;
        while (depth < 4 && mine[depth] == theirs[depth]) ++depth;
        // Strictly greater, so a tie stays with the earlier entry, and a depth of 0 leaves index 0
        // standing.
        if (depth > best_depth) {
            best = static_cast<int>(i);
            best_depth = depth;
        }
    }
    return best;
}

int findaka(const Config& config, const NetAddress& addr) {
    return findaka(config.own_addresses(), addr);
}

void add_via(const char* name, std::vector<char>& text, uint32_t& len, const NetAddress& own,
             std::time_t now) {
    // Keeps text[len - 1] below inside the buffer.
    if (len > text.size()) len = static_cast<uint32_t>(text.size());
    bool had_text = !text.empty();
    while (len > 0 && text[len - 1] == '\0') --len;

    const char* when = timestr(now);
    const std::string own_text = addr_text(own);
    char line[160];
    int n;
    // A leading NUL counts as empty text even when bytes follow it.
    if (len > 0 && text[0] != '\0' && text[len - 1] != '\r' && text[len - 1] != '\n')
        n = std::snprintf(line, sizeof line, "\r\x01Via %s-%s %s, %s\r", VERSION_TEXT, name,
                          own_text.c_str(), when);
    else
        n = std::snprintf(line, sizeof line, "\x01Via %s %s, %s\r", VERSION_TEXT, own_text.c_str(),
                          when);
    if (n < 0) n = 0;
    // snprintf returns the length it wanted, so a cut line is taken as 159 bytes.
    if (static_cast<std::size_t>(n) >= sizeof line) n = sizeof line - 1;

    try {
        text.resize(len);
        text.insert(text.end(), line, line + n);
        text.push_back('\0');
    } catch (const std::bad_alloc&) {
        if (had_text)
            Error(207, 0, {"Not enough memory (realloc: add_via.1)!"});
        else
            Error(207, 0, {"Not enough memory (malloc: add_via.2)!"});
    }
    len = static_cast<uint32_t>(text.size() - 1);
}

void add_via(const char* name, std::vector<char>& text, uint32_t& len, const NetAddress& own) {
    add_via(name, text, len, own, std::time(nullptr));
}
