/*
 * Turns the stat results of a base's files into comparable states and keeps the list of those
 * states between runs. load() fills a map keyed by base path through decode(); set() and forget()
 * edit it and note real changes in changed_; store() writes it back through encode() only if that
 * flag is set. encode() and decode() must agree on field order, as the numbers carry no labels.
 */
#include "scanner/quiet.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string_view>

#include "scanner/lastread.h"
#include "util/env.h"
#include "util/fd.h"

namespace {

constexpr std::string_view HEADING = "NALO base states 1\n";

// A list of many thousand bases is still far below this.
constexpr off_t MAX_QUIET_FILE = off_t{64} << 20;

// The data and index files of a base.
std::array<std::string, 2> base_file_names(const Area& area) {
    // The order fixes the slots in BaseFiles: 0 is the data file, 1 the index.
    if (area.format == AreaFormat::Jam) return {area.path + ".jhr", area.path + ".jdx"};
    return {area.path + ".sqd", area.path + ".sqi"};
}

char format_letter(AreaFormat format) {
    return format == AreaFormat::Jam ? 'J' : 'S';
}

// Reads the next decimal number of `text` (after spaces) into `out`.
template <class T>
bool take_number(std::string_view& text, T& out) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    // from_chars skips no blanks, hence the loop above. It refuses a minus sign for unsigned types
    // and a value too big for `out`, such as 65536 for the 16-bit user number.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    if (ec != std::errc() || end == text.data()) return false;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    return true;
}

}  // namespace

FileState file_state(const struct stat& st) {
    // Device and inode tell apart a file that was replaced by another of the same size.
    return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
            static_cast<uint64_t>(st.st_size), static_cast<int64_t>(st.st_ctim.tv_sec),
            static_cast<int64_t>(st.st_ctim.tv_nsec)};
}

std::optional<BaseFiles> look_at_base(Env* env, const Area& area) {
    // Slot 2 stays all zeros here; the position file is looked at separately by
    // look_at_position().
    BaseFiles files{};
    const std::array<std::string, 2> names = base_file_names(area);
    for (std::size_t i = 0; i < names.size(); ++i) {
        struct stat st;
        if (env->Stat(names[i].c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
        files[i] = file_state(st);
    }
    return files;
}

std::optional<FileState> look_at_position(Env* env, const Area& area) {
    struct stat st;
    if (env->Stat(base_position_name(area).c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    return file_state(st);
}

bool settled(const BaseFiles& files, std::time_t looked) {
    // Only slots 0 and 1 are checked. With a look at 100 the limit is 97: a change at 97 passes,
    // one at 98 does not, nor does a change time in the future.
    for (std::size_t i = 0; i < 2; ++i)
        if (files[i].ctime_sec > static_cast<int64_t>(looked) - QUIET_SETTLE_SECONDS) return false;
    return true;
}

std::string QuietBases::encode(const std::map<std::string, QuietBase>& bases) {
    std::string out(HEADING);
    // The map is sorted by path, so equal lists give equal bytes.
    for (const auto& [path, b] : bases) {
        out += format_letter(b.format);
        out += ' ' + std::to_string(b.user) + ' ' + std::to_string(b.high) + ' ' +
               std::to_string(b.position);
        for (const FileState& f : b.files)
            for (const std::string& n :
                 {std::to_string(f.dev), std::to_string(f.ino), std::to_string(f.size),
                  std::to_string(f.ctime_sec), std::to_string(f.ctime_nsec)})
                out += ' ' + n;
        // The path comes last because it may contain blanks; decode() takes everything up to the
        // line's end.
        out += ' ' + path + '\n';
    }
    return out;
}

std::optional<std::map<std::string, QuietBase>> QuietBases::decode(const std::string& text) {
    std::string_view rest = text;
    // substr() clamps to the text's length, so an empty or short file is refused here without an
    // exception.
    if (rest.substr(0, HEADING.size()) != HEADING) return std::nullopt;
    rest.remove_prefix(HEADING.size());
    std::map<std::string, QuietBase> bases;
    while (!rest.empty()) {
        const std::size_t eol = rest.find('\n');
        if (eol == std::string_view::npos) return std::nullopt;  // cut short
        std::string_view line = rest.substr(0, eol);
        rest.remove_prefix(eol + 1);
        QuietBase b;
        if (line.size() < 2 || (line[0] != 'S' && line[0] != 'J') || line[1] != ' ')
            return std::nullopt;
        b.format = line[0] == 'J' ? AreaFormat::Jam : AreaFormat::Squish;
        // Only the letter goes; take_number() skips the blank after it.
        line.remove_prefix(1);
        bool ok =
            take_number(line, b.user) && take_number(line, b.high) && take_number(line, b.position);
        // Three files of five numbers follow the first three, 18 in all. Once one fails, `ok`
        // keeps the rest from being read.
        for (FileState& f : b.files)
            ok = ok && take_number(line, f.dev) && take_number(line, f.ino) &&
                 take_number(line, f.size) && take_number(line, f.ctime_sec) &&
                 take_number(line, f.ctime_nsec);
        // (A file that a stop left with blocks of zeros fails here.)
        if (!ok || line.size() < 2 || line[0] != ' ' || line.find('\0') != std::string_view::npos)
            return std::nullopt;
        // Drops just the one separating blank. If a path is listed twice, the later line wins.
        bases[std::string(line.substr(1))] = b;
    }
    return bases;
}

void QuietBases::load(Env* env, const char* name) {
    // Cleared first, so a list that cannot be read or decoded leaves no entries from an earlier
    // load.
    bases_.clear();
    changed_ = false;
    if (std::optional<std::string> text = ReadSmallFile(env, name, MAX_QUIET_FILE))
        if (auto bases = decode(*text)) bases_ = std::move(*bases);
}

const QuietBase* QuietBases::find(const std::string& path) const {
    auto it = bases_.find(path);
    // The pointer leads into the map: it holds until the entry is erased or the list loaded again,
    // and a set() for the same path changes what it shows.
    return it == bases_.end() ? nullptr : &it->second;
}

void QuietBases::set(const std::string& path, const QuietBase& base) {
    // An entry equal to the one listed leaves changed_ alone, which spares a run that found
    // nothing different the rewrite.
    auto [it, fresh] = bases_.try_emplace(path, base);
    if (!fresh && it->second == base) return;
    it->second = base;
    changed_ = true;
}

void QuietBases::forget(const std::string& path) {
    if (bases_.erase(path)) changed_ = true;
}

bool QuietBases::store(Env* env, const char* name) {
    if (!changed_) return true;
    // A name of this process's own: two runs at once must not write into
    // the same file.
    const std::string temp = std::string(name) + "." + std::to_string(::getpid());
    const std::string bytes = encode(bases_);
    errno = EIO;  // a short write sets none
    Fd fd = OpenFile(env, temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC);
    // The rename comes last, after a full write and a successful close, so `name` keeps the old
    // list until the new one is complete.
    if (fd && WriteAt(fd, bytes.data(), bytes.size(), 0) == ssize_t(bytes.size()) &&
        fd.close() == 0 && RenameFile(env, temp.c_str(), name) == 0) {
        changed_ = false;
        return true;
    }
    // Saved because the clean-up calls may overwrite errno. changed_ stays set, so a later store()
    // tries again.
    const int err = errno;
    fd.close();
    RemoveFile(env, temp.c_str());
    errno = err;
    return false;
}
