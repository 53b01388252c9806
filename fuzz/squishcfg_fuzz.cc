// The readers of the area table (config/squishcfg.h): the Squish
// configuration with the AreasBBS file it names, the Maximus area file and
// the echotoss selection, all read from memory.
//
// Input (see fuzz_input.h): options, then files. Option byte 0:
//   bit 0  read "override.bbs" instead of the AreasBBS file named (-a)
//   bit 1  passthrough areas too (-p)
//   bit 2  the echotoss argument is the rest of the options, not the file
//          "echotoss.lst" (-f with a pattern)
// The configuration is "squish.cfg", the Maximus file "area.dat"; an
// AreasBBS line names its file itself.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <unordered_map>

#include "config/area.h"
#include "config/config.h"
#include "config/squishcfg.h"
#include "fuzz/fuzz_input.h"
#include "text/error.h"
#include "util/mem_env.h"

namespace {

[[noreturn]] void Fail(const char* what, std::string_view detail) {
    std::fprintf(stderr, "area table: %s: \"%.*s\"\n", what, int(detail.size()), detail.data());
    std::abort();
}

std::string Folded(std::string_view tag) {
    std::string f(tag);
    for (char& c : f)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return f;
}

// One record per tag, each with a tag and a path, each found by its tag.
void CheckTable(Config& config) {
    std::unordered_map<std::string, const Area*> seen;
    for (const Area& a : config.area_root) {
        if (a.tag.empty()) Fail("area without a tag", a.path);
        if (a.path.empty()) Fail("area without a path", a.tag);
        if (!seen.emplace(Folded(a.tag), &a).second) Fail("tag defined twice", a.tag);
    }
    for (const Area& a : config.area_root)
        if (find_area(config, a.tag) != &a) Fail("tag not found", a.tag);
    if (config.numaddr < 0 || std::size_t(config.numaddr) > MAXADDR)
        Fail("address count", std::to_string(config.numaddr));
}

// Runs one reader; an error that ends the run ends this reader only.
template <typename Reader>
void Run(Reader reader) {
    try {
        reader();
    } catch (const NaloExit&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Error writes to the console; the runs would only fill the terminal.
    if (!std::freopen("/dev/null", "w", stdout)) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const fuzzin::Input in = fuzzin::Split({reinterpret_cast<const char*>(data), size});
    MemEnv env;
    for (const fuzzin::NamedFile& f : in.files)
        if (fuzzin::PlainName(f.name)) env.PutFile(f.name, f.bytes);
    const uint8_t flags = in.option(0);
    const bool passthrough = flags & 2;
    Config config;
    Run([&] {
        read_squish_cfg(config, "squish.cfg", (flags & 1) ? "override.bbs" : nullptr, passthrough,
                        &env);
    });
    CheckTable(config);
    Run([&] { read_maximus_areas(config, "area.dat", &env); });
    CheckTable(config);
    const std::string echotoss =
        (flags & 4) ? in.options.substr(in.options.empty() ? 0 : 1) : std::string("echotoss.lst");
    if (!echotoss.empty()) Run([&] { select_echotoss(config, echotoss, &env); });
    CheckTable(config);
    if (env.open_descriptors() != 0) Fail("descriptors left open", "");
    return 0;
}
