// Packed stamps, date texts and broken-down time.
#include "util/dates.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "util/ascii.h"

const char months_ab[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The daylight-saving flag of local time, -1 until first needed.
static int is_dst = -1;

DosStamp MakeDosStamp(unsigned day, unsigned month, unsigned year_field, unsigned hour,
                      unsigned minute, unsigned seconds2) {
    DosStamp d;
    d.date = uint16_t((day & 0x1f) | ((month & 0x0f) << 5) | ((year_field & 0x7f) << 9));
    d.time = uint16_t((seconds2 & 0x1f) | ((minute & 0x3f) << 5) | ((hour & 0x1f) << 11));
    return d;
}

void StandardDate(DosStamp* out) {
    *out = MakeDosStamp(1, 1, 0, 0, 0, 0);
}

namespace {

// Reads the fields of a date text the way a scanf pattern would: white space
// in the pattern skips any run of it, numbers may have a sign, words run to
// the next white space, ':' and '/' must stand as they are.
class DateScan {
  public:
    explicit DateScan(const std::string& text) : p_(text.c_str()) {}

    bool Number(int& v) {
        SkipSpace();
        const char* p = p_;
        bool neg = false;
        if (*p == '+' || *p == '-') neg = *p++ == '-';
        if (*p < '0' || *p > '9') return false;
        unsigned n = 0;
        while (*p >= '0' && *p <= '9') n = n * 10 + unsigned(*p++ - '0');
        v = int(neg ? 0u - n : n);
        p_ = p;
        return true;
    }

    bool Word(std::string* w) {
        SkipSpace();
        const char* start = p_;
        while (*p_ && !is_white(*p_)) ++p_;
        if (p_ == start) return false;
        if (w) w->assign(start, p_);
        return true;
    }

    bool Literal(char c) {
        if (*p_ != c) return false;
        ++p_;
        return true;
    }

  private:
    void SkipSpace() {
        while (is_white(*p_)) ++p_;
    }
    const char* p_;
};

bool SameNoCase(const std::string& a, const char* b) {
    if (a.size() != std::strlen(b)) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (lower_ascii(a[i]) != lower_ascii(b[i])) return false;
    }
    return true;
}

unsigned MonthOfWord(const std::string& word) {
    for (unsigned m = 0; m < 12; ++m)
        if (SameNoCase(word, months_ab[m])) return m + 1;
    return 1;
}

// "%d %s %d %d:%d" with an optional ":%d" behind it.
bool DayMonthYearTime(DateScan s, int f[6], std::string& month, bool with_seconds) {
    if (!(s.Number(f[0]) && s.Word(&month) && s.Number(f[2]) && s.Number(f[3]) && s.Literal(':') &&
          s.Number(f[4])))
        return false;
    return !with_seconds || (s.Literal(':') && s.Number(f[5]));
}

// The stamp's year field (years since 1980) for the year of a date text.
// Two-digit years 80-99 are 1980-1999 and 00-79 are 2000-2079; years counted
// from 1900 (100 for 2000, as stamps print them) and four-digit years are
// taken as such. Anything else keeps the plain count from 1900.
unsigned YearField(int year) {
    if (year >= 0 && year < 80) return unsigned(year) + 20u;
    if (year >= 1980 && year < 1980 + 128) return unsigned(year) - 1980u;
    return unsigned(year) - 80u;
}

}  // namespace

void ASCII_Date_To_Binary(char* date_text, DosStamp* out) {
    if (!date_text) {
        StandardDate(out);
        return;
    }
    if (date_text[0] == '\0') {
        time_t now = time(nullptr);
        struct tm tm {};
        localtime_r(&now, &tm);
        char buf[64];
        snprintf(buf, sizeof buf, "%02d %s %02d %02d:%02d:%02d", tm.tm_mday,
                 months_ab[tm.tm_mon % 12], tm.tm_year % 100, tm.tm_hour, tm.tm_min, tm.tm_sec);
        buf[18] = '\0';
        std::memcpy(date_text, buf, 19);
        StandardDate(out);
        return;
    }
    const std::string text(date_text, strnlen(date_text, DATE_TEXT_SIZE));
    int f[6] = {0, 0, 0, 0, 0, 0};  // day, month, year, hour, minute, second
    std::string month;
    bool taken = false;
    if (DayMonthYearTime(DateScan(text), f, month, true)) {
        taken = true;
    } else if (f[5] = 0, DayMonthYearTime(DateScan(text), f, month, false)) {
        taken = true;
    } else {
        DateScan s(text);
        f[5] = 0;
        taken = s.Word(nullptr) && DayMonthYearTime(s, f, month, false);
    }
    if (taken) {
        f[1] = int(MonthOfWord(month));
    } else {
        DateScan s(text);
        taken = s.Number(f[1]) && s.Literal('/') && s.Number(f[0]) && s.Literal('/') &&
                s.Number(f[2]) && s.Number(f[3]) && s.Literal(':') && s.Number(f[4]) &&
                s.Literal(':') && s.Number(f[5]);
    }
    if (!taken) {
        StandardDate(out);
        return;
    }
    *out = MakeDosStamp(unsigned(f[0]), unsigned(f[1]), YearField(f[2]), unsigned(f[3]),
                        unsigned(f[4]), unsigned(f[5] / 2));
}

void Get_Binary_Date(DosStamp* out, const DosStamp* stored, char* date_text) {
    DosStamp d = *stored;
    if (DosDay(d) != 0 && DosYear(d) <= 50 && DosHour(d) <= 23 && DosMinute(d) <= 59)
        *out = d;
    else
        ASCII_Date_To_Binary(date_text, out);
}

DosStamp* TmDate_to_DosDate(const struct tm* tm, DosStamp* out) {
    *out =
        MakeDosStamp(unsigned(tm->tm_mday), unsigned(tm->tm_mon) + 1u, unsigned(tm->tm_year) - 80u,
                     unsigned(tm->tm_hour), unsigned(tm->tm_min), unsigned(tm->tm_sec / 2));
    return out;
}

DosStamp* Get_Dos_Date(DosStamp* out) {
    time_t now = time(nullptr);
    struct tm tm {};
    localtime_r(&now, &tm);
    return TmDate_to_DosDate(&tm, out);
}

struct tm* DosDate_to_TmDate(const DosStamp* stamp, struct tm* tm) {
    if (is_dst == -1) {
        time_t now = time(nullptr);
        struct tm local {};
        localtime_r(&now, &local);
        is_dst = local.tm_isdst > 0 ? 1 : 0;
    }
    tm->tm_mday = int(DosDay(*stamp));
    tm->tm_mon = int(DosMonth(*stamp)) - 1;
    tm->tm_year = int(DosYear(*stamp)) + 80;
    tm->tm_hour = int(DosHour(*stamp));
    tm->tm_min = int(DosMinute(*stamp));
    tm->tm_sec = 2 * int(DosSeconds2(*stamp));
    tm->tm_isdst = is_dst;
    return tm;
}

char* sc_time(const DosStamp* stamp, char* out) {
    if (DosYear(*stamp) == 0) {
        out[0] = '\0';
        return out;
    }
    unsigned m = DosMonth(*stamp);
    // Month fields 0 and 13-15 name no month.
    const char* name = (m >= 1 && m <= 12) ? months_ab[m - 1] : "???";
    snprintf(out, DATE_TEXT_SIZE, "%2u %s %u %02u:%02u:%02u", DosDay(*stamp), name,
             DosYear(*stamp) + 80, DosHour(*stamp), DosMinute(*stamp), 2 * DosSeconds2(*stamp));
    return out;
}
