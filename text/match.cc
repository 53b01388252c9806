#include "text/match.h"

#include "text/error.h"

int is_valid_pattern(std::string_view) {
    return 0;
}

int match(std::string_view, std::string_view) {
    return 1;
}

int brktcmp(std::string_view, char) {
    return 1;
}

void straddtok(std::optional<std::string>& list, std::string_view pattern) {
    if (list) {
        *list += PATTERN_SEP;
        *list += pattern;
    } else {
        list = std::string(pattern);
    }
}

int stristok(std::string_view, std::string_view) {
    return 0;
}

int stristok(const char* text, std::string_view list) {
    return stristok(text ? std::string_view(text) : std::string_view(), list);
}
