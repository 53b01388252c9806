// Line preparation shared by every configuration reader.
#include "config/cfgline.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "text/error.h"
#include "text/strings.h"

namespace {
// Large enough that a configuration file of any usual size is read in one
// call or a few.
constexpr std::size_t kReadBlock = 8192;
}  // namespace

CfgFile open_cfg_file(const std::string& name, int read_error_level, Env* env) {
    CfgFile f;
    f.fd_ = OpenForReading(env, name.c_str());
    if (!f.fd_) return f;
    f.name_ = name;
    f.read_error_level_ = read_error_level;
    f.buf_.resize(kReadBlock);
    return f;
}

bool CfgFile::fill() {
    if (at_end_ || !fd_) return false;
    ssize_t got =
        RetryOnEintr([&] { return fd_.env()->Read(fd_.get(), buf_.data(), buf_.size()); });
    if (got > 0) {
        pos_ = 0;
        end_ = static_cast<std::size_t>(got);
        return true;
    }
    // What was read stays read; the file ends here either way.
    at_end_ = true;
    if (got < 0) {
        const int err = errno;
        failed_ = true;
        Error(read_error_level_, 0, {"Error reading `", name_, "': ", std::strerror(err), "!"});
    }
    return false;
}

int CfgFile::peek() {
    if (pos_ == end_ && !fill()) return EOF;
    return static_cast<unsigned char>(buf_[pos_]);
}

int CfgFile::get() {
    int c = peek();
    if (c != EOF) ++pos_;
    return c;
}

int CfgFile::get_text() {
    int c = get();
    if (c == '\r' && peek() == '\n') return get();
    return c;
}

bool read_cfg_line(CfgFile& f, std::size_t max_chars, std::string& line) {
    line.clear();
    int c = f.get_text();
    if (c == EOF) return false;
    for (;;) {
        line.push_back(static_cast<char>(c));
        if (c == '\n') break;
        if (line.size() >= max_chars) {
            // A line of exactly max_chars characters keeps its line feed, so
            // it does not become an extra empty line. (A lone CR at this
            // point is dropped; every reader skips it as white space anyway.)
            if (f.peek() == '\r') f.get();
            if (f.peek() == '\n') line.push_back(static_cast<char>(f.get()));
            break;
        }
        if ((c = f.get_text()) == EOF) break;
    }
    if (f.failed_) {
        line.clear();
        return false;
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
