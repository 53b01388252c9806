// Token search and trailing-character edit.
#include "util/ascii.h"

#include <cstring>

// Finds the nth token of a text in one forward scan; the firstchar overloads wrap it for
// NUL-terminated text and turn npos into null, and StripLast drops one trailing character in
// place.
size_t TokenStart(std::string_view text, size_t from, std::string_view delims, int n) {
    auto is_delim = [&](char c) { return delims.find(c) != std::string_view::npos; };
    size_t i = from;
    if (n < 1 || i >= text.size()) return std::string_view::npos;
    while (i < text.size() && is_delim(text[i])) ++i;
    // A text of delimiters alone has no token, not even an empty one.
    if (i >= text.size()) return std::string_view::npos;
    int count = 1;
    size_t start = i;
    // The count rises only at the last delimiter of a run: with ":" and n = 2, "a::b" gives 3 and
    // "a:" gives 2, the end of the text.
    for (; count < n && i < text.size(); ++i) {
        // The end of the text counts as a non-delimiter here.
        if (is_delim(text[i]) && (i + 1 == text.size() || !is_delim(text[i + 1]))) {
            ++count;
            start = i + 1;
        }
    }
    return count == n ? start : std::string_view::npos;
}

const char* firstchar(const char* text, const char* delims, int n) {
    if (!text || !delims) return nullptr;
    size_t pos = TokenStart(text, 0, delims, n);
    return pos == std::string_view::npos ? nullptr : text + pos;
}

char* firstchar(char* text, const char* delims, int n) {
    return const_cast<char*>(firstchar(static_cast<const char*>(text), delims, n));
}

char* StripLast(char* text, char c) {
    if (text && *text) {
        size_t len = std::strlen(text);
        if (text[len - 1] == c) text[len - 1] = '\0';
    }
    return text;
}

void StripLast(std::string& text, char c) {
    if (!text.empty() && text.back() == c) text.pop_back();
}
