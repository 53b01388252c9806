// How a fuzz input stands for several files, shared by the targets and the
// seed maker.
//
// An input is parts joined by FILE_SEP. The first part holds the target's
// options (a few flag bytes, see each target); every later part is a file:
// its name up to the first line feed, then its bytes. A separator rather
// than length fields keeps the files apart when a mutation adds or removes
// bytes inside one of them.
#ifndef NALO_FUZZ_FUZZ_INPUT_H
#define NALO_FUZZ_FUZZ_INPUT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fuzzin {

constexpr std::string_view FILE_SEP = "\n=file=\n";

struct NamedFile {
    std::string name;
    std::string bytes;
};

struct Input {
    std::string options;
    std::vector<NamedFile> files;  // in input order; a later one of a name wins

    // Option byte i, 0 when the options are shorter.
    uint8_t option(std::size_t i) const {
        return i < options.size() ? static_cast<uint8_t>(options[i]) : 0;
    }
};

inline Input Split(std::string_view data) {
    Input in;
    bool first = true;
    for (;;) {
        std::size_t sep = data.find(FILE_SEP);
        std::string_view part = data.substr(0, sep);
        if (first) {
            in.options = std::string(part);
            first = false;
        } else {
            std::size_t nl = part.find('\n');
            NamedFile f;
            f.name = std::string(part.substr(0, nl));
            if (nl != std::string_view::npos) f.bytes = std::string(part.substr(nl + 1));
            in.files.push_back(std::move(f));
        }
        if (sep == std::string_view::npos) break;
        data.remove_prefix(sep + FILE_SEP.size());
    }
    return in;
}

inline std::string Join(const Input& in) {
    std::string out = in.options;
    for (const NamedFile& f : in.files) {
        out += FILE_SEP;
        out += f.name;
        out += '\n';
        out += f.bytes;
    }
    return out;
}

// Whether a name is fit to be a file in the target's directory: one
// component, not "." or "..". Others are passed over.
inline bool PlainName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

}  // namespace fuzzin

#endif
