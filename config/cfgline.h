// Reading and preparing lines of the configuration files: the Squish
// configuration, the AreasBBS file, the echotoss file and the rule file.
#ifndef NALO_CONFIG_CFGLINE_H
#define NALO_CONFIG_CFGLINE_H

#include <cstddef>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

// Top-level lines hold at most this many characters; the rest of a longer
// line is read as a line of its own.
constexpr std::size_t CFG_LINE_MAX = 299;

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using CfgFile = std::unique_ptr<std::FILE, FileCloser>;

// Opens a file for reading as text; a directory does not count as a file.
// Null when it cannot be opened.
CfgFile open_cfg_file(const std::string& name);

// Reads one line of at most max_chars characters, not counting its line feed
// (which is kept at the end when present); the rest of a longer line is left
// for the next call. CR LF reads as LF (text mode). The line ends at a NUL
// byte. Returns false at the end of the file.
bool read_cfg_line(std::FILE* f, std::size_t max_chars, std::string& line);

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
