// Line preparation shared by every configuration reader.
#include "config/cfgline.h"

#include "text/strings.h"
#include "util/fd.h"

CfgFile open_cfg_file(const std::string& name) {
    Fd fd = OpenForReading(name.c_str());
    if (!fd) return nullptr;
    CfgFile f(::fdopen(fd.get(), "r"));
    if (f) fd.release();
    return f;
}

// One character of the file as text mode gives it: CR LF reads as LF.
static int text_getc(std::FILE* f) {
    int c = std::getc(f);
    if (c == '\r') {
        int next = std::getc(f);
        if (next == '\n') return '\n';
        if (next != EOF) std::ungetc(next, f);
    }
    return c;
}

bool read_cfg_line(std::FILE* f, std::size_t max_chars, std::string& line) {
    line.clear();
    int c = text_getc(f);
    if (c == EOF) return false;
    for (;;) {
        line.push_back(static_cast<char>(c));
        if (c == '\n') break;
        if (line.size() >= max_chars) {
            // A line of exactly max_chars characters keeps its line feed, so
            // it does not become an extra empty line. (A lone CR at this
            // point is dropped; every reader skips it as white space anyway.)
            int next = std::getc(f);
            if (next == '\r') next = std::getc(f);
            if (next == '\n')
                line.push_back('\n');
            else if (next != EOF)
                std::ungetc(next, f);
            break;
        }
        if ((c = text_getc(f)) == EOF) break;
    }
    // The readers see text up to the first NUL, as a C string would.
    std::size_t nul = line.find('\0');
    if (nul != std::string::npos) line.resize(nul);
    return true;
}

void clean_line(std::string& line) {
    StripTrailing(line, '\n');
    strchng(line, '\t', ' ');
    notrailing(line, ' ');
}

bool prepare_line(std::string& line) {
    clean_line(line);
    std::size_t start = 0;
    while (start < line.size() && is_white(line[start])) ++start;
    line.erase(0, start);
    return !line.empty() && line[0] != ';';
}

std::string_view skip_white(std::string_view s) {
    while (!s.empty() && is_white(s.front())) s.remove_prefix(1);
    return s;
}

bool same_text(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower_ascii(a[i]) != lower_ascii(b[i])) return false;
    return true;
}

std::optional<std::string_view> keyword_arg(std::string_view line, std::string_view keyword) {
    if (line.size() <= keyword.size() || line[keyword.size()] != ' ') return std::nullopt;
    if (!same_text(line.substr(0, keyword.size()), keyword)) return std::nullopt;
    return line.substr(keyword.size() + 1);
}
