// Packed stamps, date texts and broken-down time.
#include "dates.h"

// Holds the three-letter English month names in calendar order, so index 0 is January and each
// name fits four bytes with its NUL, beside date functions, several of which hand back the
// caller's own output pointer.
const char months_ab[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

DosStamp MakeDosStamp(unsigned, unsigned, unsigned, unsigned, unsigned, unsigned) {
    return {};
}
void Get_Binary_Date(DosStamp*, const DosStamp*, char*) {}
void ASCII_Date_To_Binary(char*, DosStamp*) {}
void StandardDate(DosStamp*) {}
DosStamp* Get_Dos_Date(DosStamp* out) {
    return out;
}
DosStamp* TmDate_to_DosDate(const struct tm*, DosStamp* out) {
    return out;
}
struct tm* DosDate_to_TmDate(const DosStamp*, struct tm* tm) {
    return tm;
}
char* sc_time(const DosStamp*, char* out) {
    return out;
}
