// Message dates: the packed DOS stamp (DosStamp, msgapi.h), the date text of
// stored headers, and the C library's broken-down local time.
#ifndef NALO_UTIL_DATES_H
#define NALO_UTIL_DATES_H

#include <ctime>

#include "msgapi.h"
#include "util/le.h"

// A date text is read up to its NUL or this many bytes (the size of
// Xmsg::date_text), and sc_time writes at most this many bytes.
constexpr size_t DATE_TEXT_SIZE = 20;

// "Jan" ... "Dec"; entry m - 1 names month m.
extern const char months_ab[12][4];

// Field access of a packed stamp.
inline unsigned DosDay(DosStamp d) {
    return d.date & 0x1f;
}
inline unsigned DosMonth(DosStamp d) {
    return (d.date >> 5) & 0x0f;
}
inline unsigned DosYear(DosStamp d) {
    return (d.date >> 9) & 0x7f;
}  // year - 1980
inline unsigned DosHour(DosStamp d) {
    return (d.time >> 11) & 0x1f;
}
inline unsigned DosMinute(DosStamp d) {
    return (d.time >> 5) & 0x3f;
}
inline unsigned DosSeconds2(DosStamp d) {
    return d.time & 0x1f;
}  // seconds / 2

// A stamp is stored date first.
inline DosStamp GetStamp(const uint8_t* p) {
    return DosStamp{GetLe16(p), GetLe16(p + 2)};
}
inline void PutStamp(uint8_t* p, const DosStamp& s) {
    PutLe16(p, s.date);
    PutLe16(p + 2, s.time);
}

// Builds a stamp from its fields, each kept to the width of its bit field.
DosStamp MakeDosStamp(unsigned day, unsigned month, unsigned year_field, unsigned hour,
                      unsigned minute, unsigned seconds2);

// `stored` when it is a plausible stamp, else the date parsed from
// `date_text` (which may be filled in, see ASCII_Date_To_Binary).
void Get_Binary_Date(DosStamp* out, const DosStamp* stored, char* date_text);

// Parses a date text into `out`. An empty text is filled with the current
// local time ("05 Jan 98 13:07:02"; the buffer must hold DATE_TEXT_SIZE
// bytes) and the stamp becomes the standard date.
void ASCII_Date_To_Binary(char* date_text, DosStamp* out);

// 1 January 1980, 00:00:00.
void StandardDate(DosStamp* out);

// The current local date and time.
DosStamp* Get_Dos_Date(DosStamp* out);

DosStamp* TmDate_to_DosDate(const struct tm* tm, DosStamp* out);
struct tm* DosDate_to_TmDate(const DosStamp* stamp, struct tm* tm);

// The stamp as " 5 Jan 98 13:07:02" into `out` (DATE_TEXT_SIZE bytes); the
// empty text when the year field is 0. Returns `out`.
char* sc_time(const DosStamp* stamp, char* out);

#endif
