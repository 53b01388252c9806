// Small in-place edits used by every line reader, and file/time helpers.
#ifndef NALO_TEXT_STRINGS_H
#define NALO_TEXT_STRINGS_H

#include <ctime>
#include <string>

#include "util/ascii.h"  // is_white, lower_ascii

class Env;

// Replaces every `from` in the text by `to`.
void strchng(char* text, char from, char to);
void strchng(std::string& text, char from, char to);

// Removes the whole run of c at the end of the text.
void notrailing(char* text, char c);
void notrailing(std::string& text, char c);

// Removes the last character when it is c (at most one).
void StripTrailing(char* text, char c);
void StripTrailing(std::string& text, char c);

// Local time as "Www Mmm dd hh:mm:ss yyyy\n" (24 characters and a line feed
// for four-digit years) in a static buffer that the next call overwrites.
const char* timestr(std::time_t t);

// The name when a file of that name can be opened for reading through `env`
// (null: the default Env; directories do not count), else null. No
// directories are searched.
const char* searchpath(const char* name, Env* env = nullptr);

#endif
