// Temporary files beside the files they become.
#include "beside.h"

#include <errno.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>

#include "helpers.h"

namespace {

constexpr std::string_view kPrefix = ".msgapi-";
constexpr std::string_view kSuffix = ".tmp";
constexpr time_t kAbandoned = 24 * 60 * 60;

std::string HostName() {
    // The array is zeroed and its last byte kept back, so a name that gethostname cuts short still
    // ends in a NUL.
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0 || !host[0]) return "localhost";
    return host;
}

struct BesideParts {
    long pid = 0;
    std::string host;
};

// Splits ".msgapi-<pid>-<n>-<host>.tmp"; false for any other name.
bool ParseBeside(std::string_view name, BesideParts* out) {
    // At 12 characters or fewer, the 8 of the prefix and the 4 of the suffix would overlap or
    // leave nothing between them.
    if (name.size() <= kPrefix.size() + kSuffix.size() ||
        name.substr(0, kPrefix.size()) != kPrefix ||
        name.substr(name.size() - kSuffix.size()) != kSuffix)
        return false;
    std::string_view rest =
        name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
    // Cuts one number and the '-' behind it off the front of rest. From "12-3-my-box" two calls
    // give 12 and 3 and leave "my-box", so a host name may itself hold hyphens.
    auto number = [&rest](long* value) {
        size_t digits = 0;
        long v = 0;
        while (digits < rest.size() && digits < 10 && rest[digits] >= '0' && rest[digits] <= '9')
            v = v * 10 + (rest[digits++] - '0');
        if (digits == 0 || digits >= rest.size() || rest[digits] != '-') return false;
        rest.remove_prefix(digits + 1);
        *value = v;
        return true;
    };
    long seq = 0;
    if (!number(&out->pid) || !number(&seq) || rest.empty()) return false;
    out->host = std::string(rest);
    return true;
}

}  // namespace

BesideFile CreateBeside(Env* env, const std::string& dir) {
    static unsigned long serial = 0;
    static const std::string host = HostName();
    BesideFile f;
    for (int tries = 0; tries < 100; ++tries) {
        f.path = dir + std::string(kPrefix) + std::to_string(::getpid()) + "-" +
                 std::to_string(++serial) + "-" + host + std::string(kSuffix);
        f.fd = OpenFd(env, f.path.c_str(), O_RDWR | O_CREAT | O_EXCL);
        // Only a taken name is worth another try, and the grown serial makes the next name differ;
        // any other error ends the loop at once.
        if (f.fd || errno != EEXIST) break;
    }
    return f;
}

bool IsBesideName(std::string_view name) {
    BesideParts parts;
    return ParseBeside(name, &parts);
}

void SweepBeside(Env* env, const std::string& dir) {
    if (!env) env = Env::Default();
    static const std::string host = HostName();
    std::string pattern =
        (dir.empty() ? std::string("./") : dir) + std::string(kPrefix) + "*" + std::string(kSuffix);
    FindPtr ff(FindOpen(pattern.c_str(), FindHidden, env));
    time_t now = ::time(nullptr);
    for (bool more = bool(ff); more; more = FindNext(ff.get()) == 0) {
        BesideParts parts;
        if (!ParseBeside(ff->name, &parts)) continue;
        std::string path = dir + ff->name;
        // Signal 0 only probes the process. ESRCH alone counts as gone, since EPERM means it runs
        // under another user. Process id 0 is excluded because kill would take it as the caller's
        // own group.
        bool gone = parts.host == host && parts.pid != ::getpid() && parts.pid > 0 &&
                    ::kill(pid_t(parts.pid), 0) != 0 && errno == ESRCH;
        struct stat st;
        // Age decides whatever the process test left open, including files that carry our own
        // process id.
        if (!gone && env->Stat(path.c_str(), &st) == 0 && now - st.st_mtime > kAbandoned)
            gone = true;
        if (gone) RemoveFile(env, path.c_str());
    }
}

std::string DirectoryOf(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}
