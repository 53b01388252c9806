// Times nalo over fixtures of both storage formats against the plainest
// work the same files ask for (the floor), measured in the same run, and
// prints the ratios with nalo's peak memory.
//
//   cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release
//   cmake --build build-rel --target scan_bench && build-rel/bench/scan_bench [dir] [--small]
//                                                   [--only TEXT]
//
// NALO_BENCH_BINARY names another nalo to measure (an older build, say).
//
// Fixtures (built once in `dir`, default a fresh directory under /tmp):
// Squish areas of 10k, 100k and 1M messages and 500 areas of 200; *.MSG
// areas of 20k files and 200 directories of 1k. Texts are echomail of 1 to
// 4 KB with kludges, SEEN-BY and PATH lines. --small leaves out the 1M base;
// --only runs just the fixtures whose names hold TEXT (repeatable).
//
// Runs, each against its floor:
//   rescan        nalo -r, no rules        sequential read of every file
//   rescan+rules  nalo -r, 50 rules        the same read
//   1% new        nalo, 50 rules           stat of every file, read of the new 1%
//   nothing new   nalo, 50 rules           stat of every file
// (the last two floors with the cost of starting a process that does nothing).
// Below each fixture: the library alone walking every message (open, header
// and control information, close) in this process, against the read: the
// least a scan of the messages through the library can cost over the floor.
// It is the library built with the bench, also with NALO_BENCH_BINARY.
// Every figure is the best CPU time (user + system) of three warm runs. A
// run that finds nothing new in a base that the run before found so as well
// does not open it (nalo.sta): the warm-up run lists the bases.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "msgapi.h"

namespace {

namespace fs = std::filesystem;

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

// Two letters for 0 to 675 ("Aa", "Ab", ...): names in rules hold no digit,
// since a rule's name ends where its address begins, at the first digit.
std::string letters(int k) {
    return {static_cast<char>('A' + k / 26 % 26), static_cast<char>('a' + k % 26)};
}

Xmsg header(int n) {
    Xmsg h;
    std::snprintf(h.from_name, sizeof h.from_name, "Writer %s", letters(n % 97).c_str());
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

// The 50 rules: names, subjects and texts a sysop would look for, all but
// the Twit rule (1% of the writers) matching nothing in the fixtures, so
// that no run changes them.
std::string fifty_rules() {
    std::string r = "Sysop Bench Sysop 2:250/100\n";
    for (int i = 0; i < 12; ++i)
        r += "Notify {\n  From Sender " + letters(i) + "\n  Subj *urgent " + std::to_string(i) +
             "*\n}\n";
    for (int i = 0; i < 12; ++i) r += "Notify {\n  To Person " + letters(i) + "\n}\n";
    for (int i = 0; i < 12; ++i)
        r += "Kill {\n  Subj *MAKE MONEY " + std::to_string(i) + "*\n  Subj *FREE OFFER " +
             std::to_string(i) + "*\n}\n";
    for (int i = 0; i < 13; ++i)
        r += "Notify {\n  Text *nowhere said " + std::to_string(i) + "*\n  Text *[Ss]ecret " +
             std::to_string(i) + "*\n}\n";
    r += "Twit {\n  From Writer " + letters(13) + "\n  File bench-twits.lst\n}\n";
    return r;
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

// Reads a file whole with one descriptor, in large pieces.
size_t read_file(const std::string& name, std::vector<char>& buf) {
    int fd = ::open(name.c_str(), O_RDONLY);
    if (fd < 0) return 0;
    struct stat st;
    ::fstat(fd, &st);
    size_t total = 0;
    ssize_t n;
    while ((n = ::read(fd, buf.data(), buf.size())) > 0) total += static_cast<size_t>(n);
    ::close(fd);
    return total;
}

// Reads the last `part` of a file.
void read_tail(const std::string& name, double part, std::vector<char>& buf) {
    int fd = ::open(name.c_str(), O_RDONLY);
    if (fd < 0) return;
    struct stat st;
    ::fstat(fd, &st);
    off_t at = st.st_size - static_cast<off_t>(double(st.st_size) * part);
    while (::pread(fd, buf.data(), buf.size(), at) > 0) at += static_cast<off_t>(buf.size());
    ::close(fd);
}

// The *.MSG files of a directory, by number.
std::vector<std::string> msg_files(const std::string& dir) {
    std::vector<std::string> out;
    DIR* d = ::opendir(dir.c_str());
    while (dirent* e = d ? ::readdir(d) : nullptr) {
        std::string name = e->d_name;
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".msg") == 0)
            out.push_back(dir + "/" + name);
    }
    if (d) ::closedir(d);
    return out;
}

struct Fixture {
    std::string name;
    bool squish;
    int areas;
    int per_area;
    std::string cfg;  // its squish.cfg, in the bench directory
    std::vector<std::string> paths;

    long messages() const { return long(areas) * per_area; }
};

// The floors.
void floor_read_all(const Fixture& f) {
    std::vector<char> buf(1 << 20);
    for (const std::string& p : f.paths) {
        if (f.squish) {
            read_file(p + ".sqd", buf);
            read_file(p + ".sqi", buf);
        } else {
            for (const std::string& m : msg_files(p)) read_file(m, buf);
        }
    }
}

void floor_new(const Fixture& f, double part) {
    std::vector<char> buf(1 << 16);
    struct stat st;
    for (const std::string& p : f.paths) {
        if (f.squish) {
            for (const char* ext : {".sqd", ".sqi", ".sql"}) ::stat((p + ext).c_str(), &st);
            if (part > 0) {
                read_tail(p + ".sqi", part, buf);
                read_tail(p + ".sqd", part, buf);
            }
        } else {
            std::vector<std::string> files = msg_files(p);
            for (const std::string& m : files) ::stat(m.c_str(), &st);
            const size_t step = part > 0 ? size_t(1 / part) : 0;
            for (size_t i = 0; step && i < files.size(); i += step) read_file(files[i], buf);
        }
    }
}

// Positions before a run: every message new but the last `part` (Squish:
// the lastread file; *.MSG: the stamp, with `part` of the files touched).
void set_positions(const Fixture& f, double part) {
    const uint32_t now = static_cast<uint32_t>(std::time(nullptr));
    for (const std::string& p : f.paths) {
        if (f.squish) {
            const uint32_t last = static_cast<uint32_t>(f.per_area - f.per_area * part);
            // UIDs of a fresh base run from 1 with the message numbers.
            unsigned char b[4] = {
                static_cast<unsigned char>(last), static_cast<unsigned char>(last >> 8),
                static_cast<unsigned char>(last >> 16), static_cast<unsigned char>(last >> 24)};
            // User 1's entry, the second of the file; written only when it
            // differs, as between two runs of a sysop's that find nothing new
            // nothing else writes it.
            const std::string want =
                std::string(4, '\0') + std::string(reinterpret_cast<char*>(b), 4);
            std::ifstream in(p + ".sql", std::ios::binary);
            const std::string have{std::istreambuf_iterator<char>(in), {}};
            if (have != want) std::ofstream(p + ".sql", std::ios::binary) << want;
        } else {
            std::vector<std::string> files = msg_files(p);
            const size_t step = part > 0 ? size_t(1 / part) : 0;
            for (size_t i = 0; step && i < files.size(); i += step) ::chmod(files[i].c_str(), 0644);
            const uint32_t stamp = part > 0 ? now : now + 1;
            unsigned char b[4] = {
                static_cast<unsigned char>(stamp), static_cast<unsigned char>(stamp >> 8),
                static_cast<unsigned char>(stamp >> 16), static_cast<unsigned char>(stamp >> 24)};
            std::ofstream(p + "/nalo.tim", std::ios::binary).write(reinterpret_cast<char*>(b), 4);
        }
    }
}

struct RunResult {
    double cpu = 0;
    long max_rss_kb = 0;
    int exit_code = -1;
};

// The nalo measured: $NALO_BENCH_BINARY, else the one built beside.
const char* nalo_binary() {
    const char* b = std::getenv("NALO_BENCH_BINARY");
    return b && *b ? b : NALO_BINARY;
}

// Runs nalo in `dir`; console to /dev/null.
RunResult run_nalo(const std::string& dir, const std::string& cfg, const char* rules, bool rescan) {
    const char* binary = nalo_binary();
    pid_t pid = ::fork();
    if (pid == 0) {
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDOUT_FILENO);
        if (::chdir(dir.c_str()) != 0) ::_exit(127);
        std::string s = "-s" + cfg, c = std::string("-c") + rules;
        if (rescan)
            ::execl(binary, binary, "-r", s.c_str(), c.c_str(), nullptr);
        else
            ::execl(binary, binary, s.c_str(), c.c_str(), nullptr);
        ::_exit(127);
    }
    int status = 0;
    rusage ru{};
    ::wait4(pid, &status, 0, &ru);
    RunResult r;
    r.cpu = cpu_seconds(ru);
    r.max_rss_kb = ru.ru_maxrss;
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

double best_cpu(const std::function<double()>& f) {
    f();  // warm the page cache
    double best = 1e9;
    for (int i = 0; i < 3; ++i) best = std::min(best, f());
    return best;
}

// The CPU a process costs that does nothing (/bin/true): part of the floor
// of a run that reads little, which nalo's own start cannot beat.
double process_start_cpu() {
    return best_cpu([] {
        pid_t pid = ::fork();
        if (pid == 0) {
            ::execl("/bin/true", "true", nullptr);
            ::_exit(127);
        }
        int status = 0;
        rusage ru{};
        ::wait4(pid, &status, 0, &ru);
        return cpu_seconds(ru);
    });
}

// What the library alone costs a rescan that reads no text: every message
// of every area opened, its header and control information read, closed,
// through the operation table, in this process.
void library_walk(const Fixture& f) {
    std::vector<char> ctrl;
    for (const std::string& p : f.paths) {
        MsgArea* area = MsgOpenArea(p.c_str(), AreaOpenExisting, f.squish ? TypeSquish : TypeSdm);
        if (!area) continue;
        const MsgOps* ops = area->operations;
        // From the first message on, as a scan goes (*.MSG numbers have gaps).
        for (;;) {
            MsgHandle* msg = ops->OpenMsg(area, OpenRead, MsgNext);
            if (!msg) break;
            Xmsg h;
            const uint32_t len = ops->GetCtrlLen(msg);
            ctrl.resize(len + 1);
            if (ops->ReadMsg(msg, &h, 0, 0, nullptr, len, ctrl.data()) < 0) std::abort();
            if (ops->CloseMsg(msg) != 0) std::abort();
        }
        if (ops->CloseArea(area) != 0) std::abort();
    }
}

double floor_cpu(const std::function<void()>& f) {
    return best_cpu([&] {
        double c0 = self_cpu();
        f();
        return self_cpu() - c0;
    });
}

}  // namespace

int main(int argc, char** argv) {
    std::string dir;
    bool small = false;
    std::vector<std::string> only;
    // The folder is the one argument that is no option: an option it does
    // not know (--help among them) is told, not taken for a folder to fill
    // with gigabytes of fixtures.
    static const char* const usage =
        "usage: scan_bench [dir] [--small] [--only TEXT]...\n";
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--small") == 0) {
            small = true;
        } else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) {
            only.push_back(argv[++i]);
        } else if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(usage, stdout);
            return 0;
        } else if (argv[i][0] == '-' || !dir.empty()) {
            std::fprintf(stderr, "scan_bench: unknown argument `%s'\n%s", argv[i], usage);
            return 2;
        } else {
            dir = argv[i];
        }
    }
    if (dir.empty()) {
        char tmpl[] = "/tmp/nalo-bench-XXXXXX";
        if (!::mkdtemp(tmpl)) return 1;
        dir = tmpl;
    }
    fs::create_directories(dir);
    MsgApiSettings api;
    api.default_zone = 2;
    if (MsgOpenApi(&api) != 0) {
        std::fputs("cannot open the message-base library\n", stderr);
        return 1;
    }
    std::ofstream(dir + "/none.cfg") << "Notify {\n  Subj \"no subject looks like this\"\n}\n";
    std::ofstream(dir + "/fifty.cfg") << fifty_rules();

    std::vector<Fixture> fixtures = {
        {"Squish 10k", true, 1, 10000, "", {}},  {"Squish 100k", true, 1, 100000, "", {}},
        {"Squish 1M", true, 1, 1000000, "", {}}, {"Squish 500x200", true, 500, 200, "", {}},
        {"*.MSG 20k", false, 1, 20000, "", {}},  {"*.MSG 200x1k", false, 200, 1000, "", {}},
    };
    std::printf("%-15s %8s | %-22s | %-22s | %-22s | %-22s | %9s\n", "", "", "rescan, no rules",
                "rescan, 50 rules", "1% new, 50 rules", "nothing new, 50 rules", "peak");
    std::printf("%-15s %8s |", "fixture", "messages");
    for (int i = 0; i < 4; ++i) std::printf(" %6s %6s %7s |", "floor", "nalo", "ratio");
    std::printf(" %9s\n", "memory");
    for (Fixture& f : fixtures) {
        if (small && f.messages() >= 1000000) continue;
        if (!only.empty() && std::none_of(only.begin(), only.end(), [&](const std::string& o) {
                return f.name.find(o) != std::string::npos;
            }))
            continue;
        std::string tag = f.name;
        for (char& c : tag)
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        std::string cfg = "Address 2:250/100\nNetArea NETMAIL netmail\n";
        for (int a = 0; a < f.areas; ++a) {
            std::string path = dir + "/" + tag + "/" + std::to_string(a);
            f.paths.push_back(path);
            cfg += "EchoArea " + tag + "." + std::to_string(a) + " " + path +
                   (f.squish ? " -$\n" : "\n");
        }
        f.cfg = tag + ".cfg";
        std::ofstream(dir + "/" + f.cfg) << cfg;
        // The mark names the fixtures' make: older ones are built again.
        const std::string done = dir + "/" + tag + "/built-2";
        if (!fs::exists(done)) {
            std::fprintf(stderr, "building %s...\n", f.name.c_str());
            fs::remove_all(dir + "/" + tag);
            fs::create_directories(dir + "/" + tag);
            bool ok = true;
            for (const std::string& p : f.paths)
                ok = ok && build_area(p, f.squish ? TypeSquish : TypeSdm | TypeEcho, f.per_area);
            if (!ok) {
                std::printf("%-15s skipped: cannot be built\n", f.name.c_str());
                continue;
            }
            std::ofstream{done};
        }
        // The Twit rule's list grows by a line per twit each run: kept short.
        std::ofstream(dir + "/bench-twits.lst", std::ios::trunc);
        long rss = 0;
        bool failed = false;
        auto nalo = [&](const char* rules, bool rescan, double part) {
            return best_cpu([&] {
                if (!rescan) set_positions(f, part);
                RunResult r = run_nalo(dir, f.cfg, rules, rescan);
                rss = std::max(rss, r.max_rss_kb);
                failed = failed || r.exit_code >= 200 || r.exit_code < 0;
                return r.cpu;
            });
        };
        const double read_all = floor_cpu([&] { floor_read_all(f); });
        const double start = process_start_cpu();
        const double stat_new = start + floor_cpu([&] { floor_new(f, 0.01); });
        const double stat_only = start + floor_cpu([&] { floor_new(f, 0); });
        const double figures[4][2] = {
            {read_all, nalo("none.cfg", true, 0)},
            {read_all, nalo("fifty.cfg", true, 0)},
            {stat_new, nalo("fifty.cfg", false, 0.01)},
            {stat_only, nalo("fifty.cfg", false, 0)},
        };
        std::printf("%-15s %8ld |", f.name.c_str(), f.messages());
        for (const auto& fig : figures)
            std::printf(" %5.3fs %5.3fs %6.1fx |", fig[0], fig[1], fig[1] / std::max(fig[0], 1e-4));
        std::printf(" %6.1f MB%s\n", rss / 1024.0, failed ? "  (nalo failed!)" : "");
        const double walk = floor_cpu([&] { library_walk(f); });
        std::printf(
            "%-15s %8s | %5.3fs library alone (open, header, close of each), %.2fx the read\n", "",
            "", walk, walk / std::max(read_all, 1e-4));
        std::fflush(stdout);
    }
    std::printf("fixtures in %s\n", dir.c_str());
    return 0;
}
