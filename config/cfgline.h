// Reading and preparing lines of the configuration files: the Squish
// configuration, the AreasBBS file, the echotoss file and the rule file.
#ifndef NALO_CONFIG_CFGLINE_H
#define NALO_CONFIG_CFGLINE_H

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/fd.h"

// Top-level lines hold at most this many characters; the rest of a longer
// line is read as a line of its own.
constexpr std::size_t CFG_LINE_MAX = 299;

// A configuration file open for reading line by line. It reads through the
// Env it was opened with, in blocks of its own buffer's size.
class CfgFile {
  public:
    CfgFile() = default;
    explicit operator bool() const { return fd_.valid(); }
    const std::string& name() const { return name_; }

  private:
    friend CfgFile open_cfg_file(const std::string& name, int read_error_level, Env* env);
    friend bool read_cfg_line(CfgFile& f, std::size_t max_chars, std::string& line);

    // The next byte, without or with taking it; EOF at the end of the file
    // and after a failed read.
    int peek();
    int get();
    // get as text mode gives it: CR LF reads as LF.
    int get_text();
    bool fill();

    Fd fd_;
    std::string name_;
    int read_error_level_ = 0;
    std::vector<char> buf_;
    std::size_t pos_ = 0, end_ = 0;
    bool at_end_ = false;
    bool failed_ = false;  // a read failed
};

// Opens a file for reading as text through `env` (null: the default Env); a
// directory does not count as a file. An invalid CfgFile when it cannot be
// opened. A read that fails later reports through Error at
// `read_error_level`: a level above 0 ends the run, 0 warns and the file
// then ends where the failure left it.
CfgFile open_cfg_file(const std::string& name, int read_error_level, Env* env = nullptr);

// Reads one line of at most max_chars characters, not counting its line feed
// (which is kept at the end when present); the rest of a longer line is left
// for the next call. CR LF reads as LF (text mode). The line ends at a NUL
// byte. Returns false at the end of the file, and when a read failed: the
// line it cut short is no line of the file.
bool read_cfg_line(CfgFile& f, std::size_t max_chars, std::string& line);

// Removes one line feed at the end, turns tabs into spaces and removes the
// trailing spaces.
void clean_line(std::string& line);

// clean_line, then skips the leading white space. Returns false for a line
// that is then empty or a comment (';'), which the readers ignore.
bool prepare_line(std::string& line);

// When the prepared line begins with `keyword` (without regard to case)
// followed by a space, returns the rest of the line behind that space;
// otherwise nothing. A keyword at the end of the line is not recognised.
std::optional<std::string_view> keyword_arg(std::string_view line, std::string_view keyword);

// Skips leading white space (space, tab, CR, LF, VT, FF).
std::string_view skip_white(std::string_view s);

// Case-insensitive (ASCII) equality of two texts.
bool same_text(std::string_view a, std::string_view b);

#endif
