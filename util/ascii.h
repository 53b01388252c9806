// Bytes read as ASCII text: the character tests, the case fold, the token
// search and the trailing-character edit that paths, stored texts and
// configuration lines share.
#ifndef NALO_UTIL_ASCII_H
#define NALO_UTIL_ASCII_H

#include <cstddef>
#include <string>
#include <string_view>

// Space, tab, line feed, vertical tab, form feed or carriage return.
inline bool is_white(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// The letter in lower case; other bytes as they are.
inline char lower_ascii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
inline unsigned char lower_ascii(unsigned char c) {
    return static_cast<unsigned char>(lower_ascii(static_cast<char>(c)));
}

// Start of token n (n >= 1) of text[from...], tokens being runs of
// characters not in `delims`; a run of delimiters separates two tokens like
// a single one, and a text ending in a delimiter has an empty last token at
// its end. npos when the text has fewer than n tokens.
size_t TokenStart(std::string_view text, size_t from, std::string_view delims, int n);

// The same on a NUL-terminated text: a pointer to the token (to the NUL for
// an empty last token), or null.
const char* firstchar(const char* text, const char* delims, int n);
char* firstchar(char* text, const char* delims, int n);

// Removes the last character of the text when it is `c` (at most one). A
// null or empty text stays as it is.
char* StripLast(char* text, char c);
void StripLast(std::string& text, char c);

#endif
