// The one way every part of the scanner reports a problem, and the log.
#ifndef NALO_TEXT_ERROR_H
#define NALO_TEXT_ERROR_H

#include <cstdarg>
#include <ctime>
#include <initializer_list>
#include <string>
#include <string_view>

#include "util/fd.h"

// Thrown by Error for every level but 0; main turns it into the exit code
// after closing what must be closed.
struct NaloExit {
    int level;
};

extern const char* const PROGRAM_NAME;  // "NALO"
extern const char* const VERSION_TEXT;  // "NALO/32 1.02"

// The log file, appended to through an Env. What is put into it is kept in
// memory and written at the end of each message, the lines one call
// produced, so that a message costs one write and a stop of the machine
// loses no more than the message under way.
//
// The log is not mail: a failed write ends nothing. The log is then given
// up for the rest of the run (closed, so that no torn line is followed by
// more) and the failure is warned of once, through Error, which then writes
// to the console alone.
class LogFile {
  public:
    // Opens `name` for appending through `env` (null: the default Env);
    // false when it cannot be opened.
    bool open(Env* env, const std::string& name);
    explicit operator bool() const { return fd_.valid(); }

    void put(std::string_view s) { buffer_.append(s); }
    void printf(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    void vprintf(const char* fmt, va_list ap) __attribute__((format(printf, 2, 0)));
    // Writes what was put since the last flush.
    void flush();
    // flush, then closes the file; nothing when none is open.
    void close();
    // With stamps on, every line written gets the time it was written after
    // its marker, in the usual FidoNet form: "+ 16 Dec 21:38:01 NALO Begin".
    void set_stamped(bool on) { stamped_ = on; }

  private:
    Fd fd_;
    std::string name_;
    std::string buffer_;
    bool stamped_ = false;
};

// A log line ("M NALO text") with the time `t` put after its marker; other
// lines (the empty one before Begin) as they are.
std::string stamp_log_lines(std::string_view lines, std::time_t t);

// Log level (default 5) and the log; it lives in a namespace because the C
// library already owns the global name.
extern int loglevel;
namespace nalo {
extern LogFile logf;
}

// Writes the pieces as one message to the console and the log. Level 0 is a
// warning and returns; any other level ends the run: the log gets its End
// line and is closed, then NaloExit{level} is thrown.
void Error(int level, int usage, std::initializer_list<std::string_view> pieces);

// The number of warnings (Error level 0) given since the last reset: a
// configuration check (-t) ends with 1 when there were any.
int warnings_given();
void reset_warnings();

// Why `name` could not be opened, to follow a message in parentheses: the
// system's reason (errno `err`) and, for a relative name, the directory it
// was looked for in: "No such file or directory; looked in /home/fido".
std::string open_failure(std::string_view name, int err);

// The usage text, printed by Error when its usage flag is 1.
void print_usage();

// printf into the log when it is open and loglevel is at least min_level,
// as one message.
void log_printf(int min_level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

#endif
