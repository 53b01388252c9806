/*
 * Sends messages to the console and the log, and formats, stamps and writes the log's lines. Text
 * gathers in a LogFile's buffer until flush writes it through the Env; Error and log_printf flush
 * at the end of each message. Error counts a warning and returns at level 0, and otherwise closes
 * the log and throws NaloExit. flush and Error can call each other, so flush closes the file
 * before it reports a failure.
 */
#include "text/error.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

// stamp_log_lines looks for this name behind the marker, so it is part of the log's format.
const char* const PROGRAM_NAME = "NALO";
const char* const VERSION_TEXT = "NALO/32 1.02";

int loglevel = 5;
static int warning_count = 0;
namespace nalo {
LogFile logf;
}

bool LogFile::open(Env* env, const std::string& name) {
    // Done first, so that text still held goes to the old file and a warning about it carries the
    // old `name_`.
    close();
    fd_ = OpenFile(env, name.c_str(), O_WRONLY | O_APPEND | O_CREAT);
    name_ = name;
    return fd_.valid();
}

void LogFile::vprintf(const char* fmt, va_list ap) {
    // The measuring pass uses up `ap`, so the writing pass needs its own copy.
    va_list again;
    va_copy(again, ap);
    const int n = std::vsnprintf(nullptr, 0, fmt, ap);
    if (n > 0) {
        const std::size_t at = buffer_.size();
        // vsnprintf also writes a NUL, so room for it is made and then cut off: 5 characters grow
        // the buffer by 6, then back to 5.
        buffer_.resize(at + static_cast<std::size_t>(n) + 1);
        std::vsnprintf(buffer_.data() + at, static_cast<std::size_t>(n) + 1, fmt, again);
        buffer_.resize(at + static_cast<std::size_t>(n));
    }
    va_end(again);
}

void LogFile::printf(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
}

std::string stamp_log_lines(std::string_view lines, std::time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    // English month names whatever the locale: the log is read by tools.
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, " %02d %s %02d:%02d:%02d", tm.tm_mday,
                  months[tm.tm_mon % 12], tm.tm_hour, tm.tm_min, tm.tm_sec);
    // Only lines of our own form ("M NALO ...") get one.
    const std::string own = std::string(" ") + PROGRAM_NAME + " ";
    std::string out;
    out.reserve(lines.size() + 64);
    while (!lines.empty()) {
        std::size_t end = lines.find('\n');
        // The newline stays with its line; a last line without one is taken whole.
        std::size_t len = end == std::string_view::npos ? lines.size() : end + 1;
        std::string_view line = lines.substr(0, len);
        // The marker is one byte, so " NALO " is looked for at offset 1: "+ NALO Begin" becomes "+
        // 16 Dec 21:38:01 NALO Begin".
        if (line.size() > own.size() && line.substr(1, own.size()) == own) {
            out += line[0];
            out += stamp;
            out += line.substr(1);
        } else {
            out += line;
        }
        lines.remove_prefix(len);
    }
    return out;
}

void LogFile::flush() {
    if (stamped_ && !buffer_.empty()) buffer_ = stamp_log_lines(buffer_, std::time(nullptr));
    std::size_t done = 0;
    int err = 0;
    while (fd_ && done < buffer_.size()) {
        ssize_t n = RetryOnEintr([&] {
            return fd_.env()->Write(fd_.get(), buffer_.data() + done, buffer_.size() - done);
        });
        if (n <= 0) {
            // A write of 0 bytes sets no errno, so EIO is reported for it. The value is kept here
            // because closing the file may change errno.
            err = n < 0 ? errno : EIO;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    // Cleared after a failure too, and when no file is open, so unwritten text is dropped and not
    // tried again.
    buffer_.clear();
    if (err == 0) return;
    // Closed before the warning, so that Error does not come back here.
    fd_.close();
    Error(0, 0, {"Cannot write `", name_, "': ", std::strerror(err)});
}

void LogFile::close() {
    flush();
    buffer_.clear();
    // When the flush failed, it has already closed the file and warned, so there is no second
    // warning here.
    if (fd_ && fd_.close() != 0) {
        const int err = errno;
        Error(0, 0, {"Cannot write `", name_, "': ", std::strerror(err)});
    }
}

static void put(std::FILE* f, std::string_view s) {
    // An empty view may carry a null pointer, which fwrite must not see.
    if (!s.empty()) std::fwrite(s.data(), 1, s.size(), f);
}

void print_usage() {
    // The files are named as this system looks for them.
    static const char* const lines[] = {
        "\nSyntax: NALO [switches]\n\n",
        "  -a<areas_bbs>\t- Use <areas_bbs> instead of <AreasBBS> listed in squish.cfg\n",
        "  -c<config>\t- Use <config> instead of NALO.cfg\n",
        "  -e\t\t- Extended log: a time on every line, Forward, Twit and Report lines\n",
        "  -f<echotoss>\t- Scan only areas listed in <echotoss> (file or tag)\n",
        "  -h\t\t- Heat areas (set lastread to last msg)\n",
        "  -l<log_file>\t- Use <log_file> to log activity\n",
        "  -m<area_dat>\t- Use Maximus style <area_dat>\n",
        "  -n\t\t- Dry run: show what would be done, write nothing\n",
        "  -p\t\t- Scan passthrough areas also\n",
        "  -r\t\t- Rescan areas (set lastread to first msg)\n",
        "  -s<config>\t- Use <config> instead of squish.cfg\n",
        "  -t\t\t- Check the configuration and list the rules, scan nothing\n",
        "  -u<number>\t- Use <number> as user number for lastread (default:1)\n",
        "  -v<number>\t- Change loglevel to <number> (default:5)\n",
        "  -?, --help\t- Show this text\n",
        "  --version\t- Show the version\n\n",
    };
    for (const char* line : lines) std::fputs(line, stdout);
}

void Error(int level, int usage, std::initializer_list<std::string_view> pieces) {
    using nalo::logf;
    if (logf) logf.printf("! %s ", PROGRAM_NAME);
    if (level != 0) std::fputs("\n", stdout);
    for (std::string_view piece : pieces) {
        put(stdout, piece);
        if (logf) logf.put(piece);
    }
    std::fputs("\n", stdout);
    if (logf) {
        logf.put("\n");
        logf.flush();
    }
    if (usage) print_usage();
    if (level == 0) {
        ++warning_count;
        return;
    }
    // Asked again, because the flush above may have given up the log.
    if (logf) {
        // The End line needs a loglevel above 0; the blank line after it does not.
        if (loglevel > 0) logf.printf("+ %s End. Error level=%i\n", PROGRAM_NAME, level);
        logf.put("\n");
        logf.close();
    }
    throw NaloExit{level};
}

std::string open_failure(std::string_view name, int err) {
    std::string why = OpenErrorText(err);
    if (name.empty() || name.front() == '/') return why;
    char cwd[4096];
    // Without a known working directory the system's reason is still given, alone.
    if (!::getcwd(cwd, sizeof cwd)) return why;
    std::string dir = cwd;
    const std::size_t slash = name.rfind('/');
    // From /home/fido, "cfg/a.cfg" gives "/home/fido/cfg". The slash cannot be at 0, since
    // absolute names have already returned.
    if (slash != std::string_view::npos) {
        dir += '/';
        dir += name.substr(0, slash);
    }
    return why + "; looked in " + dir;
}

int warnings_given() {
    return warning_count;
}

void reset_warnings() {
    warning_count = 0;
}

void log_printf(int min_level, const char* fmt, ...) {
    // At the default loglevel of 5, a message with min_level 6 is dropped.
    if (!nalo::logf || loglevel < min_level) return;
    va_list ap;
    va_start(ap, fmt);
    // No newline is added, so `fmt` must bring its own to end the line.
    nalo::logf.vprintf(fmt, ap);
    va_end(ap);
    nalo::logf.flush();
}
