// Times a full rescan (nalo -r with a rule that matches nothing) of a Squish
// area of 100,000 messages and a *.MSG area of 20,000 messages against the
// plainest read of the same files, and reports nalo's peak memory.
//
//   cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release
//   cmake --build build-rel --target scan_bench && build-rel/bench/scan_bench [dir]
//
// The areas are built once in `dir` (default: a fresh directory under /tmp)
// and every figure is the best of five warm runs.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "msgapi.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const int kSquishMessages = 100000;
const int kSdmMessages = 20000;

// A realistic echomail text of 1 to 4 KB: paragraphs, a tear line, an Origin
// line, SEEN-BY and PATH lines.
std::string message_text(int n) {
    static const char* const words[] = {"the",   "message", "base",   "scanner", "rules",   "node",
                                        "point", "echo",    "mail",   "tosser",  "forward", "area",
                                        "sysop", "reply",   "kludge", "origin",  "path",    "net"};
    unsigned seed = static_cast<unsigned>(n) * 2654435761u;
    size_t want = 1024 + (seed % 3072);
    std::string text;
    int col = 0;
    while (text.size() < want) {
        seed = seed * 1103515245u + 12345u;
        const char* w = words[(seed >> 16) % (sizeof words / sizeof *words)];
        text += w;
        col += static_cast<int>(std::strlen(w)) + 1;
        if (col > 70) {
            text += '\r';
            col = 0;
        } else {
            text += ' ';
        }
    }
    text += "\r--- Bench Editor 1.0\r * Origin: A bench system somewhere (2:250/" +
            std::to_string(n % 500) + ")\r";
    text += "SEEN-BY: 250/1 2 3 4 5 100 101 102 200 201 300 301 302 400\r";
    text += "SEEN-BY: 251/1 2 3 252/1 2 3 253/10 11 12\r";
    text += "\x01PATH: 250/1 100 251/1\r";
    return text;
}

Xmsg header(int n) {
    Xmsg h;
    std::snprintf(h.from_name, sizeof h.from_name, "Writer %d", n % 97);
    std::snprintf(h.to_name, sizeof h.to_name, "All");
    std::snprintf(h.subject, sizeof h.subject, "Subject number %d", n);
    h.orig_addr = {2, 250, static_cast<uint16_t>(n % 500), 0};
    h.dest_addr = {2, 250, 100, 0};
    h.written = {0x5990, 0x5000};
    h.arrived = h.written;
    std::snprintf(h.date_text, sizeof h.date_text, "16 Dec 26  10:00:00");
    return h;
}

bool build_area(const std::string& path, uint16_t type, int count) {
    MsgArea* area = MsgOpenArea(path.c_str(), AreaCreate, type);
    if (!area) {
        std::fprintf(stderr, "cannot create %s (msgapierr %u)\n", path.c_str(), msgapierr);
        return false;
    }
    if (area->operations->Lock(area) != 0) {
        std::fprintf(stderr, "cannot lock %s (msgapierr %u)\n", path.c_str(), msgapierr);
        return false;
    }
    for (int n = 1; n <= count; ++n) {
        MsgHandle* msg = area->operations->OpenMsg(area, OpenCreate, 0);
        if (!msg) {
            std::fprintf(stderr, "cannot create message %d (msgapierr %u)\n", n, msgapierr);
            return false;
        }
        Xmsg h = header(n);
        std::string text = message_text(n);
        std::string ctrl = "\x01MSGID: 2:250/" + std::to_string(n % 500) + " " +
                           std::to_string(0x10000000 + n) + "\x01PID: Bench 1";
        int32_t rc =
            area->operations->WriteMsg(msg, 0, &h, text.data(), static_cast<uint32_t>(text.size()),
                                       static_cast<uint32_t>(text.size()),
                                       static_cast<uint32_t>(ctrl.size() + 1), ctrl.c_str());
        if (area->operations->CloseMsg(msg) != 0 || rc != 0) {
            std::fprintf(stderr, "cannot write message %d (msgapierr %u)\n", n, msgapierr);
            return false;
        }
    }
    return area->operations->CloseArea(area) == 0;
}

double cpu_seconds(const rusage& ru) {
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double self_cpu() {
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    return cpu_seconds(ru);
}

// Wall and CPU seconds of one measured run.
struct Timing {
    double wall = 0;
    double cpu = 0;
};

// Reads a file whole with one descriptor, in large pieces.
size_t read_file(const std::string& name, std::vector<char>& buf) {
    int fd = ::open(name.c_str(), O_RDONLY);
    if (fd < 0) return 0;
    size_t total = 0;
    ssize_t n;
    while ((n = ::read(fd, buf.data(), buf.size())) > 0) total += static_cast<size_t>(n);
    ::close(fd);
    return total;
}

Timing plain_squish(const std::string& base) {
    std::vector<char> buf(1 << 20);
    double c0 = self_cpu();
    auto t0 = Clock::now();
    size_t bytes = read_file(base + ".sqd", buf) + read_file(base + ".sqi", buf);
    auto t1 = Clock::now();
    if (!bytes) std::fprintf(stderr, "nothing read from %s\n", base.c_str());
    return {std::chrono::duration<double>(t1 - t0).count(), self_cpu() - c0};
}

Timing plain_sdm(const std::string& dir) {
    std::vector<char> buf(1 << 16);
    double c0 = self_cpu();
    auto t0 = Clock::now();
    size_t files = 0;
    DIR* d = ::opendir(dir.c_str());
    while (dirent* e = d ? ::readdir(d) : nullptr) {
        std::string name = e->d_name;
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".msg") == 0) {
            read_file(dir + "/" + name, buf);
            ++files;
        }
    }
    if (d) ::closedir(d);
    auto t1 = Clock::now();
    if (!files) std::fprintf(stderr, "no message files in %s\n", dir.c_str());
    return {std::chrono::duration<double>(t1 - t0).count(), self_cpu() - c0};
}

struct RunResult {
    Timing time;
    long max_rss_kb = 0;
    int exit_code = -1;
};

// Runs nalo in `dir` with `cfg` as its Squish configuration; console to /dev/null.
RunResult run_nalo(const std::string& dir, const std::string& cfg) {
    auto t0 = Clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDOUT_FILENO);
        if (::chdir(dir.c_str()) != 0) ::_exit(127);
        std::string s = "-s" + cfg;
        ::execl(NALO_BINARY, NALO_BINARY, "-r", s.c_str(), "-cbench.cfg", nullptr);
        ::_exit(127);
    }
    int status = 0;
    rusage ru{};
    ::wait4(pid, &status, 0, &ru);
    auto t1 = Clock::now();
    RunResult r;
    r.time = {std::chrono::duration<double>(t1 - t0).count(), cpu_seconds(ru)};
    r.max_rss_kb = ru.ru_maxrss;
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// The best wall time and the best CPU time of five warm runs.
template <typename F>
Timing best_of_five(F f) {
    f();  // warm the page cache
    Timing best{1e9, 1e9};
    for (int i = 0; i < 5; ++i) {
        Timing t = f();
        best.wall = std::min(best.wall, t.wall);
        best.cpu = std::min(best.cpu, t.cpu);
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    std::string dir;
    if (argc > 1) {
        dir = argv[1];
        fs::create_directories(dir);
    } else {
        char tmpl[] = "/tmp/nalo-bench-XXXXXX";
        if (!::mkdtemp(tmpl)) return 1;
        dir = tmpl;
    }
    MsgApiSettings api;
    api.default_zone = 2;
    if (MsgOpenApi(&api) != 0) {
        std::fputs("cannot open the message-base library\n", stderr);
        return 1;
    }

    std::ofstream(dir + "/squish.cfg") << "Address 2:250/100\nNetArea NETMAIL netmail\n"
                                          "EchoArea BENCH.SQUISH squish -$\n";
    std::ofstream(dir + "/sdm.cfg") << "Address 2:250/100\nNetArea NETMAIL netmail\n"
                                       "EchoArea BENCH.SDM sdm\n";
    std::ofstream(dir + "/bench.cfg") << "Notify {\n  Subj \"no subject looks like this\"\n}\n";

    struct Format {
        const char* name;
        std::string cfg;
        Timing (*plain)(const std::string&);
        std::string files;
        std::string built;  // a file that exists once the area is built
        uint16_t type;
        int messages;
    } formats[] = {
        {"Squish", "squish.cfg", plain_squish, dir + "/squish", dir + "/squish.sqd", TypeSquish,
         kSquishMessages},
        {"*.MSG", "sdm.cfg", plain_sdm, dir + "/sdm", dir + "/sdm/2.msg", TypeSdm | TypeEcho,
         kSdmMessages},
    };
    std::printf("%-8s %9s | %-27s | %-27s | %12s\n", "", "", "       wall time", "       CPU time",
                "");
    std::printf("%-8s %9s | %8s %8s %7s | %8s %8s %7s | %12s\n", "format", "messages", "plain",
                "nalo -r", "ratio", "plain", "nalo -r", "ratio", "peak memory");
    for (const Format& f : formats) {
        if (!fs::exists(f.built)) {
            std::fprintf(stderr, "building a %s area of %d messages...\n", f.name, f.messages);
            if (!build_area(f.files, f.type, f.messages)) {
                std::printf("%-8s skipped: the area cannot be built\n", f.name);
                continue;
            }
        }
        Timing plain = best_of_five([&] { return f.plain(f.files); });
        long rss = 0;
        int code = 0;
        Timing scan = best_of_five([&] {
            RunResult r = run_nalo(dir, f.cfg);
            rss = std::max(rss, r.max_rss_kb);
            code = r.exit_code;
            return r.time;
        });
        std::printf("%-8s %9d | %7.3fs %7.3fs %6.2fx | %7.3fs %7.3fs %6.2fx | %9.1f MB%s\n", f.name,
                    f.messages, plain.wall, scan.wall, scan.wall / plain.wall, plain.cpu, scan.cpu,
                    scan.cpu / plain.cpu, rss / 1024.0, code == 0 ? "" : "  (nalo failed!)");
    }
    std::printf("areas in %s\n", dir.c_str());
    return 0;
}
