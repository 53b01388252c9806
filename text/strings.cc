/*
 * Edits text in place, in one form for C strings and one for std::string, formats a local time and
 * tests whether a file opens. strchng and notrailing only overwrite or shorten, so a C string
 * needs no spare room.
 */
#include "text/strings.h"

#include <cstdio>
#include <cstring>

#include "util/dates.h"
#include "util/fd.h"

void strchng(char* text, char from, char to) {
    for (; *text; ++text)
        if (*text == from) *text = to;
}

void strchng(std::string& text, char from, char to) {
    for (char& c : text)
        if (c == from) c = to;
}

void notrailing(char* text, char c) {
    // Counting down from the terminator stops at 0, so an empty text, or one made of c alone,
    // becomes empty without a read before its start.
    std::size_t len = std::strlen(text);
    while (len > 0 && text[len - 1] == c) --len;
    text[len] = '\0';
}

void notrailing(std::string& text, char c) {
    while (!text.empty() && text.back() == c) text.pop_back();
}

void StripTrailing(char* text, char c) {
    StripLast(text, c);
}

void StripTrailing(std::string& text, char c) {
    StripLast(text, c);
}

const char* timestr(std::time_t t) {
    static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    // Room for any year an int can hold.
    static char buffer[64];
    std::tm tm{};
    if (!localtime_r(&t, &tm)) {
        // A time the C library cannot convert: show the epoch rather than junk.
        std::time_t zero = 0;
        if (!localtime_r(&zero, &tm)) tm = std::tm{};
    }
    const char* day = tm.tm_wday >= 0 && tm.tm_wday < 7 ? days[tm.tm_wday] : "???";
    const char* month = tm.tm_mon >= 0 && tm.tm_mon < 12 ? months_ab[tm.tm_mon] : "???";
    // %3d keeps the columns fixed: day 1 gives "Jan  1", day 14 "Nov 14".
    std::snprintf(buffer, sizeof buffer, "%.3s %.3s%3d %02d:%02d:%02d %d\n", day, month, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec, 1900 + tm.tm_year);
    return buffer;
}

const char* searchpath(const char* name, Env* env) {
    // The result is the caller's own pointer, valid as long as that string.
    return name && OpenForReading(env, name) ? name : nullptr;
}
