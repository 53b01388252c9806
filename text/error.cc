#include "text/error.h"

#include <cstdarg>

const char* const PROGRAM_NAME = "NALO";
const char* const VERSION_TEXT = "NALO/32 1.02";

int loglevel = 5;
namespace nalo {
std::FILE* logf = nullptr;
}

static void put(std::FILE* f, std::string_view s) {
    // An empty view may carry a null pointer, which fwrite must not see.
    if (!s.empty()) std::fwrite(s.data(), 1, s.size(), f);
}

void print_usage() {
    static const char* const lines[] = {
        "\nSyntax: NALO [switches]\n\n",
        "  -a<areas_bbs>\t- Use <areas_bbs> instead of <AreasBBS> listed in SQUISH.CFG\n",
        "  -c<config>\t- Use <config> instead of NALO.CFG\n",
        "  -f<echotoss>\t- Scan only areas listed in <echotoss> (file or tag)\n",
        "  -h\t\t- Heat areas (set lastread to last msg)\n",
        "  -l<log_file>\t- Use <log_file> to log activity\n",
        "  -m<area_dat>\t- Use Maximus style <area_dat>\n",
        "  -p\t\t- Scan passthrough areas also\n",
        "  -r\t\t- Rescan areas (set lastread to first msg)\n",
        "  -s<config>\t- Use <config> instead of SQUISH.CFG\n",
        "  -u<number>\t- Use <number> as user number for lastread (default:1)\n",
        "  -v<number>\t- Change loglevel to <number> (default:5)\n\n",
    };
    for (const char* line : lines) std::fputs(line, stdout);
}

void Error(int level, int usage, std::initializer_list<std::string_view> pieces) {
    using nalo::logf;
    if (logf) std::fprintf(logf, "! %s ", PROGRAM_NAME);
    if (level != 0) std::fputs("\n", stdout);
    for (std::string_view piece : pieces) {
        put(stdout, piece);
        if (logf) put(logf, piece);
    }
    std::fputs("\n", stdout);
    if (logf) std::fputs("\n", logf);
    if (usage) print_usage();
    if (level == 0) return;
    if (logf) {
        if (loglevel > 0) std::fprintf(logf, "+ %s End. Error level=%i\n", PROGRAM_NAME, level);
        std::fputs("\n", logf);
        std::fclose(logf);
        logf = nullptr;
    }
    throw NaloExit{level};
}

void log_printf(int min_level, const char* fmt, ...) {
    if (!nalo::logf || loglevel < min_level) return;
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(nalo::logf, fmt, ap);
    va_end(ap);
}
