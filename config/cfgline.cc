// Line preparation shared by every configuration reader.
#include "config/cfgline.h"

bool read_cfg_line(std::FILE*, std::size_t, std::string&) {
    return false;
}
void clean_line(std::string&) {}
bool prepare_line(std::string&) {
    return false;
}
std::optional<std::string_view> keyword_arg(std::string_view, std::string_view) {
    return std::nullopt;
}

static bool is_white(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::string_view skip_white(std::string_view s) {
    while (!s.empty() && is_white(s.front())) s.remove_prefix(1);
    return s;
}

static char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool same_text(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}
