// The readers of the area table: the Squish configuration with its AreasBBS
// file, the Maximus area file, and the echotoss selection.
#include "config/squishcfg.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <span>
#include <vector>

#include "config/area.h"
#include "config/cfgline.h"
#include "config/config.h"
#include "config/maxarea.h"
#include "text/error.h"
#include "text/match.h"
#include "text/strings.h"
#include "util/fd.h"

namespace {

// The white-space separated words of `s`.
std::vector<std::string_view> words(std::string_view s) {
    std::vector<std::string_view> out;
    for (;;) {
        s = skip_white(s);
        if (s.empty()) return out;
        std::size_t n = 0;
        while (n < s.size() && !is_white(s[n])) ++n;
        out.push_back(s.substr(0, n));
        s.remove_prefix(n);
    }
}

}  // namespace

void read_areasbbs(Config& config, const std::string& name, bool passthrough, Env* env) {
    CfgFile f = open_cfg_file(name, 0, env);
    if (!f) {
        const int err = errno;
        Error(0, 0, {"Error opening `", name, "'! (", open_failure(name, err), ")"});
        return;
    }
    std::string line;
    // The first line is the system's description, whatever it looks like.
    if (!read_cfg_line(f, CFG_LINE_MAX, line)) return;
    while (read_cfg_line(f, CFG_LINE_MAX, line)) {
        if (!prepare_line(line)) continue;
        add_area(config, line, true, true, passthrough);
    }
}

void read_squish_cfg(Config& config, const std::string& name, const char* areasbbs_override,
                     bool passthrough, Env* env) {
    CfgFile f = open_cfg_file(name, 203, env);
    if (!f) {
        const int err = errno;
        Error(203, 0, {"Error opening `", name, "'! (", open_failure(name, err), ")"});
    }
    std::string line;
    long line_no = 0;
    while (read_cfg_line(f, CFG_LINE_MAX, line)) {
        ++line_no;
        if (!prepare_line(line)) continue;
        std::optional<std::string_view> rest;
        switch (std::toupper(static_cast<unsigned char>(line[0]))) {
            case 'A':
                if ((rest = keyword_arg(line, "AreasBBS"))) {
                    const std::string file = areasbbs_override ? std::string(areasbbs_override)
                                                               : std::string(skip_white(*rest));
                    config.areasbbs_files.push_back(file);
                    read_areasbbs(config, file, passthrough, env);
                } else if ((rest = keyword_arg(line, "Address"))) {
                    for (std::string_view w : words(*rest))
                        note_address(config, name, line_no, w, false);
                    add_addresses(config, *rest);
                }
                break;
            case 'E':
                if ((rest = keyword_arg(line, "EchoArea"))) {
                    note_area_marks(config, name, line_no, *rest);
                    add_area(config, *rest, true, false, passthrough);
                }
                break;
            case 'L':
                if ((rest = keyword_arg(line, "LocalArea"))) {
                    note_area_marks(config, name, line_no, *rest);
                    add_area(config, *rest, true, false, passthrough);
                }
                break;
            case 'N':
                if ((rest = keyword_arg(line, "NetArea"))) {
                    note_area_marks(config, name, line_no, *rest);
                    add_netarea(config, *rest, passthrough);
                }
                break;
            default:
                break;
        }
    }
}

void read_maximus_areas(Config& config, const std::string& name, Env* env) {
    Fd fd = OpenForReading(env, name.c_str());
    if (!fd) {
        const int err = errno;
        Error(206, 0, {"Error opening `", name, "'! (", open_failure(name, err), ")"});
    }

    std::vector<uint8_t> block(MAX_AREA_BLOCK);
    auto read_block = [&](off_t offset) -> std::span<const uint8_t> {
        ssize_t got = ReadAt(fd, block.data(), block.size(), offset);
        if (got < 0) {
            const int err = errno;
            Error(206, 0, {"Error reading `", name, "': ", std::strerror(err), "!"});
        }
        return {block.data(), got > 0 ? static_cast<std::size_t>(got) : 0};
    };

    MaxArea first = MaxAreaDecode(read_block(0));
    if (first.magic != MAX_AREA_MAGIC) Error(206, 0, {"`", name, "' is not in Maximus-Format!"});
    // A record length of 0 would read the first record for ever: the file
    // then ends after it.
    const off_t reclen = first.reclen;
    for (off_t n = 0;; ++n) {
        std::span<const uint8_t> b = read_block(n * reclen);
        if (b.empty()) break;
        MaxArea rec = MaxAreaDecode(b);
        if (rec.magic != MAX_AREA_MAGIC) break;
        if ((rec.type & (MAX_TYPE_SDM | MAX_TYPE_SQUISH)) != 0 && !rec.tag.empty() &&
            !rec.path.empty())
            enter_area(config, rec.tag, rec.path,
                       (rec.type & MAX_TYPE_SQUISH) != 0 ? AreaFormat::Squish : AreaFormat::Sdm,
                       (rec.type & MAX_TYPE_ECHO) != 0);
        if (reclen == 0) break;
    }
}

void select_echotoss(Config& config, const std::string& arg, Env* env) {
    // A file that cannot be read to its end is no argument this run can
    // use, just as one that is neither a file nor a pattern.
    if (CfgFile f = open_cfg_file(arg, 210, env)) {
        std::string line;
        while (read_cfg_line(f, CFG_LINE_MAX, line)) {
            clean_line(line);
            if (Area* a = find_area(config, line)) a->selected = true;
        }
        return;
    }
    // The argument is taken for a tag pattern. A file that is there but
    // cannot be read is told; a name that is no file is told when, as a
    // pattern, it selects nothing either: a mistyped file name.
    const int err = errno;
    if (err != ENOENT) Error(0, 0, {"Error opening `", arg, "'! (", open_failure(arg, err), ")"});
    if (is_valid_pattern(arg) != 0) Error(210, 1, {"Invalid tag `", arg, "'!"});
    bool any = false;
    for (Area& a : config.area_root)
        if (stristok(std::string_view(a.tag), arg) == 1) any = a.selected = true;
    if (!any && err == ENOENT)
        Error(0, 0,
              {"Error opening `", arg, "'! (", open_failure(arg, err),
               "); as a tag pattern it selects no area"});
}
