// The one way every part of the scanner reports a problem, and the log.
#ifndef NALO_TEXT_ERROR_H
#define NALO_TEXT_ERROR_H

#include <cstdio>
#include <initializer_list>
#include <string_view>

// Thrown by Error for every level but 0; main turns it into the exit code
// after closing what must be closed.
struct NaloExit {
    int level;
};

extern const char* const PROGRAM_NAME;  // "NALO"
extern const char* const VERSION_TEXT;  // "NALO/32 1.02"

// Log level (default 5) and the open log stream, or null. The stream lives
// in a namespace because the C library already owns the global name.
extern int loglevel;
namespace nalo {
extern std::FILE* logf;
}

// Writes the pieces as one message to the console and the log. Level 0 is a
// warning and returns; any other level ends the run: the log gets its End
// line and is closed, then NaloExit{level} is thrown.
void Error(int level, int usage, std::initializer_list<std::string_view> pieces);

// The usage text, printed by Error when its usage flag is 1.
void print_usage();

// printf into the log when it is open and loglevel is at least min_level.
void log_printf(int min_level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

#endif
