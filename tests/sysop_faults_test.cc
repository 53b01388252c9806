// The built nalo as a sysop meets it when things go wrong: a disk that fills
// in the middle of a Move, and a run killed with SIGKILL at varied points.
// After either, every message that was there before exists whole in its
// source or in the destination, and the bases are sound on disk; a run
// after it ends normally.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "harness.h"
#include "message_areas.h"
#include "testsupport/layout_check.h"

namespace fs = std::filesystem;

namespace {

const char* const kOwnAddress = "2:250/100";
// As the note of a moved message writes it.
const char* const kOwnAddressShown = "2:250/100.0";

// A message put into an area before the runs. `tag` is the tag of the area
// it is moved from, empty for one that stays where it is.
struct Original {
    std::string tag;
    std::string subject;
    std::string text;
};

// A message as read back through the library.
struct Found {
    std::string area;
    std::string subject;
    std::string text;
};

// One of the areas of a setup, as the library opens it.
struct AreaRef {
    std::string path;
    bool squish;
    uint16_t type() const { return squish ? TypeSquish : TypeSdm | TypeEcho; }
};

// At least `bytes` of lines ended by CR that differ per `seed`, so
// that a text cut short or taken from another message shows.
std::string text_of(const std::string& seed, size_t bytes) {
    std::string t;
    unsigned x = 2166136261u;
    for (char c : seed) x = (x ^ static_cast<unsigned char>(c)) * 16777619u;
    while (t.size() < bytes) {
        std::string line = seed + ":";
        for (int i = 0; i < 60; ++i) {
            x = x * 1103515245u + 12345u;
            line += static_cast<char>('a' + (x >> 16) % 26);
        }
        t += line + "\r";
    }
    return t;
}

// Writes `mails` into the area, opening it once.
void put_all(const AreaRef& area, const std::vector<Original>& mails) {
    MsgArea* a = MsgOpenArea(area.path.c_str(), AreaCreateIfMissing, area.type());
    ASSERT_NE(a, nullptr) << area.path;
    int n = 0;
    for (const Original& m : mails) {
        Xmsg h = header(("Sender " + std::to_string(n++)).c_str(), "All", m.subject.c_str(),
                        addr(2, 240, 99), addr(0, 0, 0), 0);
        MsgHandle* msg = a->operations->OpenMsg(a, OpenCreate, 0);
        ASSERT_NE(msg, nullptr);
        auto len = static_cast<uint32_t>(m.text.size());
        ASSERT_EQ(a->operations->WriteMsg(msg, 0, &h, m.text.data(), len, len, 0, nullptr), 0);
        ASSERT_EQ(a->operations->CloseMsg(msg), 0);
    }
    ASSERT_EQ(a->operations->CloseArea(a), 0);
}

// Every message of the area (the high-water-mark message of a *.MSG area
// left out).
std::vector<Found> read_all(const AreaRef& area) {
    std::vector<Found> out;
    MsgArea* a = MsgOpenArea(area.path.c_str(), AreaOpenExisting, area.type());
    if (!a) return out;
    for (uint32_t n = 1; n <= a->highest_message; ++n) {
        MsgHandle* m = a->operations->OpenMsg(a, OpenRead, static_cast<int32_t>(n));
        if (!m) continue;
        Xmsg h;
        const uint32_t len = a->operations->GetTextLen(m);
        std::vector<char> text(len + 1);
        const int32_t got = a->operations->ReadMsg(m, &h, 0, len, text.data(), 0, nullptr);
        a->operations->CloseMsg(m);
        if (!area.squish && n == 1 && std::strcmp(h.from_name, "MsgAPI") == 0) continue;
        out.push_back({area.path, h.subject, std::string(text.data(), got >= 0 ? len : 0)});
    }
    a->operations->CloseArea(a);
    return out;
}

// What a Move into an echo area stores: a note, then the text.
std::string moved_text(const Original& m) {
    return "\r * Moved from " + m.tag + " by NALO at " + kOwnAddressShown + "\r\r" + m.text;
}

// Where each original stands after a run: its whole copies, per area, and
// every message that is not a whole copy of an original.
struct Census {
    std::map<std::string, std::map<std::string, int>> whole;  // subject -> area -> count
    std::vector<std::string> broken;

    std::string where(const std::string& subject) const {
        std::string s;
        auto it = whole.find(subject);
        if (it != whole.end())
            for (auto& [area, count] : it->second) s += " " + area + " x" + std::to_string(count);
        return s.empty() ? " nowhere" : s;
    }
    int count(const std::string& subject) const {
        int n = 0;
        auto it = whole.find(subject);
        if (it != whole.end())
            for (auto& [area, c] : it->second) n += c;
        return n;
    }
};

// The start of a text, control characters shown as ^X.
std::string show_start(const std::string& text) {
    std::string s;
    for (char c : text.substr(0, 60))
        s += static_cast<unsigned char>(c) < 32 ? std::string("^") + static_cast<char>(c + 64)
                                                : std::string(1, c);
    return s;
}

Census take_census(const std::vector<Original>& originals, const std::vector<AreaRef>& areas) {
    std::map<std::string, const Original*> by_subject;
    for (const Original& m : originals) by_subject[m.subject] = &m;
    Census c;
    for (const AreaRef& area : areas)
        for (const Found& f : read_all(area)) {
            auto it = by_subject.find(f.subject);
            if (it != by_subject.end() &&
                (f.text == it->second->text ||
                 (!it->second->tag.empty() && f.text == moved_text(*it->second))))
                ++c.whole[f.subject][area.path];
            else
                c.broken.push_back(area.path + ": \"" + f.subject + "\", " +
                                   std::to_string(f.text.size()) +
                                   " bytes of text: " + show_start(f.text));
        }
    return c;
}

// Every original is somewhere whole, and no message is a broken copy.
void expect_nothing_lost(const std::vector<Original>& originals, const Census& c,
                         const std::string& round) {
    int lost = 0;
    for (const Original& m : originals)
        if (c.count(m.subject) == 0 && ++lost <= 10)
            ADD_FAILURE() << round << ": lost " << m.subject;
    EXPECT_EQ(lost, 0) << round << ": messages lost";
    EXPECT_EQ(c.broken, std::vector<std::string>{}) << round << ": messages not whole";
}

// Every original exactly once: a moved one in `dest` only, the others where
// they were put.
void expect_each_once(const std::vector<Original>& originals, const Census& c,
                      const std::string& dest, const std::string& round) {
    int wrong = 0;
    for (const Original& m : originals) {
        const bool once = c.count(m.subject) == 1;
        const bool placed = m.tag.empty() || c.where(m.subject) == " " + dest + " x1";
        if ((!once || !placed) && ++wrong <= 10)
            ADD_FAILURE() << round << ": " << m.subject << " is" << c.where(m.subject);
    }
    EXPECT_EQ(wrong, 0) << round << ": messages not exactly once in their place";
}

std::vector<std::string> check_layouts(const std::vector<AreaRef>& areas, layout::Mode mode) {
    std::vector<std::string> findings;
    for (const AreaRef& a : areas) {
        if (!a.squish && !fs::exists(a.path)) continue;
        for (std::string& f :
             a.squish ? layout::CheckSquish(a.path, mode) : layout::CheckSdm(a.path, mode))
            findings.push_back(a.path + ": " + f);
    }
    return findings;
}

// A setup that moves the mail of two source areas, IN.MSG (*.MSG) and
// IN.SQ (Squish), into the Squish area DEST, which holds some mail already.
class SysopFaults : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        MsgApiSettings s;
        s.default_zone = 2;
        EXPECT_EQ(MsgOpenApi(&s), 0);
    }

    // Writes the configuration for areas at the given paths and the messages
    // into them: `msg_count` into IN.MSG, `squish_count` into IN.SQ, their
    // texts between `min_text` and `max_text` bytes long.
    void make_setup(const std::string& msg_dir, const std::string& squish_base,
                    const std::string& dest_base, int msg_count, int squish_count, size_t min_text,
                    size_t max_text) {
        inbound_ = {msg_dir, false};
        source_ = {squish_base, true};
        dest_ = {dest_base, true};
        netmail_ = {dir_.file("netmail"), false};
        write_setup(dir_,
                    std::string("Address ") + kOwnAddress + "\nNetArea NETMAIL " + netmail_.path +
                        "\nEchoArea IN.MSG " + inbound_.path + "\nEchoArea IN.SQ " + source_.path +
                        " -$\nEchoArea DEST " + dest_.path + " -$\n",
                    "Forward {\nArea IN.*\nDestArea DEST\nMove\n}\n");
        auto make = [&](const std::string& tag, int count) {
            std::vector<Original> out;
            for (int i = 0; i < count; ++i) {
                Original m;
                m.tag = tag;
                m.subject = tag + " " + std::to_string(i);
                // Sizes spread over the range, in no order.
                const size_t span = max_text - min_text;
                m.text = text_of(m.subject, min_text + (static_cast<size_t>(i) * 7919) % span);
                out.push_back(m);
            }
            return out;
        };
        std::vector<Original> inbound = make("IN.MSG", msg_count);
        std::vector<Original> source = make("IN.SQ", squish_count);
        std::vector<Original> kept = make("", 3);
        for (Original& m : kept) m.subject = "Kept" + m.subject;
        put_all(inbound_, inbound);
        put_all(source_, source);
        put_all(dest_, kept);
        originals_.clear();
        for (auto* list : {&inbound, &source, &kept})
            originals_.insert(originals_.end(), list->begin(), list->end());
    }

    std::vector<AreaRef> areas() const { return {netmail_, inbound_, source_, dest_}; }

    Census census() const { return take_census(originals_, areas()); }

    NaloRun run() { return run_nalo(dir_.path(), {"-l" + dir_.file("nalo.log")}); }

    Scratch dir_;
    AreaRef netmail_, inbound_, source_, dest_;
    std::vector<Original> originals_;
};

// ---------------------------------------------------------------------------
// Disk full

// Puts this process in a mount namespace of its own, where a mount is seen
// by it and its children only and goes with it: as root, or else as root of
// a user namespace of its own. Returns why not when neither is allowed.
std::string private_mounts() {
    static std::string why = [] {
        if (::unshare(CLONE_NEWNS) != 0) {
            const int first = errno;
            const uid_t uid = ::getuid();
            const gid_t gid = ::getgid();
            if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
                return std::string("no mount namespace: ") + std::strerror(first) +
                       "; no user namespace: " + std::strerror(errno);
            try {
                write_file("/proc/self/setgroups", "deny");
                write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
                write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
            } catch (const std::exception& e) {
                return std::string("cannot map the user namespace: ") + e.what();
            }
        }
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return std::string("cannot make the mounts private: ") + std::strerror(errno);
        return std::string();
    }();
    return why;
}

// Free bytes on the file system of `path`.
uint64_t free_bytes(const std::string& path) {
    struct statvfs s;
    if (::statvfs(path.c_str(), &s) != 0) return 0;
    return static_cast<uint64_t>(s.f_bavail) * s.f_frsize;
}

// Writes zeros into `path` until the file system has `leave` bytes free.
void fill_disk(const std::string& path, uint64_t leave) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
    ASSERT_GE(fd, 0) << path;
    const std::string block(65536, '\0');
    uint64_t left = free_bytes(path);
    while (left > leave) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(block.size(), left - leave));
        ASSERT_EQ(::write(fd, block.data(), n), static_cast<ssize_t>(n));
        left = free_bytes(path);
    }
    ::close(fd);
}

class DiskFull : public SysopFaults {
  protected:
    void SetUp() override {
        const std::string why = private_mounts();
        if (!why.empty()) GTEST_SKIP() << "no small file system to fill: " << why;
        disk_ = dir_.file("disk");
        dir_.mkdir("disk");
        // 4 MB: room for the sources, the destination and part of the copies.
        ASSERT_EQ(::mount("tmpfs", disk_.c_str(), "tmpfs", 0, "size=4m"), 0)
            << std::strerror(errno);
        mounted_ = true;
        // The *.MSG source lies on another disk than the destination, as a
        // netmail directory often does: on the same one, every file a move
        // removes would give back the room its copy took.
        make_setup(dir_.file("inbound"), disk_ + "/source", disk_ + "/dest", 100, 200, 1000, 8000);
    }

    void TearDown() override {
        if (mounted_) ::umount2(disk_.c_str(), MNT_DETACH);
    }

    // Bytes of text the move of `tag`'s messages writes.
    uint64_t text_bytes(const std::string& tag) const {
        uint64_t n = 0;
        for (const Original& m : originals_)
            if (m.tag == tag) n += moved_text(m).size();
        return n;
    }

    // Fills the disk to leave `room` bytes, runs nalo, and checks the run
    // that the full disk ended; then frees the room and checks that the next
    // run finishes the move. `full_in` is the tag of the area whose move
    // the full disk should stop.
    void run_until_full(uint64_t room, const std::string& full_in) {
        fill_disk(disk_ + "/filler", room);
        NaloRun r = run();
        const std::string log = dir_.read("nalo.log");
        EXPECT_GE(r.exit_code, 200) << r.out;
        // The reason is on the console, and in the log as an error line.
        EXPECT_NE(r.out.find(": No space left on device\n"), std::string::npos) << r.out;
        EXPECT_NE(log.find("\n! NALO Cannot write"), std::string::npos) << log;
        EXPECT_NE(log.find(": No space left on device\n"), std::string::npos) << log;
        EXPECT_EQ(check_layouts(areas(), layout::Mode::Strict), std::vector<std::string>{});
        Census c = census();
        expect_nothing_lost(originals_, c, "disk full");
        // The disk filled where it was meant to: part of `full_in`'s mail
        // was moved.
        int moved = 0, left = 0;
        for (const Original& m : originals_)
            if (m.tag == full_in) {
                const std::string at = c.where(m.subject);
                moved += at == " " + dest_.path + " x1";
                left += at.find(dest_.path) == std::string::npos;
            }
        EXPECT_GT(moved, 0) << c.where(full_in + " 0");
        EXPECT_GT(left, 0);
        std::fprintf(stderr, "disk full in %s after %d of its messages moved (exit %d)\n",
                     full_in.c_str(), moved, r.exit_code);

        // Room again: the next run finishes the move.
        fs::remove(disk_ + "/filler");
        NaloRun next = run();
        EXPECT_EQ(next.exit_code, 64) << next.out;
        EXPECT_EQ(check_layouts(areas(), layout::Mode::Strict), std::vector<std::string>{});
        expect_each_once(originals_, census(), dest_.path, "after the disk full run");
    }

    std::string disk_;
    bool mounted_ = false;
};

TEST_F(DiskFull, MoveFromMsgAreaStopsWithAnErrorAndTheNextRunFinishesIt) {
    run_until_full(text_bytes("IN.MSG") / 2, "IN.MSG");
}

TEST_F(DiskFull, MoveFromSquishAreaStopsWithAnErrorAndTheNextRunFinishesIt) {
    run_until_full(text_bytes("IN.MSG") + text_bytes("IN.SQ") / 2, "IN.SQ");
}

// ---------------------------------------------------------------------------
// kill -9

// Starts nalo in `dir` with its console thrown away; returns its pid.
pid_t start_nalo(const std::string& dir, const std::vector<std::string>& args) {
    const char* binary = nalo_binary();
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDOUT_FILENO);
        if (::chdir(dir.c_str()) != 0) ::_exit(127);
        ::unsetenv("SQUISHCFG");
        ::setenv("TZ", "UTC", 1);
        std::vector<char*> argv{const_cast<char*>(binary)};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(binary, argv.data());
        ::_exit(127);
    }
    return pid;
}

off_t file_size(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

class KilledRuns : public SysopFaults {
  protected:
    void SetUp() override {
        // On a file system in memory where one can be had: a kill spares the
        // page cache, so the disk would add only the time of its syncs.
        if (private_mounts().empty() &&
            ::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, "size=64m") == 0)
            mounted_ = true;
        make_setup(dir_.file("inbound"), dir_.file("source"), dir_.file("dest"), 200, 1500, 100,
                   400);
        before_ = dir_.path() + ".before";
        fs::remove_all(before_);
        fs::copy(dir_.path(), before_, fs::copy_options::recursive);
    }
    void TearDown() override {
        fs::remove_all(before_);
        if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
    }

    void restore() {
        for (auto& e : fs::directory_iterator(dir_.path())) fs::remove_all(e.path());
        fs::copy(before_, dir_.path(), fs::copy_options::recursive);
    }

    // Runs nalo and kills it with SIGKILL once the destination's data file
    // has grown to `target` bytes. Returns whether the kill came before the
    // run ended by itself.
    bool run_and_kill_at(off_t target) {
        const pid_t pid = start_nalo(dir_.path(), {"-l" + dir_.file("nalo.log")});
        EXPECT_GT(pid, 0);
        const std::string sqd = dest_.path + ".sqd";
        int status = 0;
        bool killed = false;
        // The run's own progress says when: its destination growing.
        while (::waitpid(pid, &status, WNOHANG) == 0) {
            if (file_size(sqd) >= target) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                killed = WIFSIGNALED(status);
                break;
            }
            const struct timespec pause = {0, 100000};
            ::nanosleep(&pause, nullptr);
        }
        return killed;
    }

    std::string before_;
    bool mounted_ = false;
};

TEST_F(KilledRuns, AKillAtAnyPointLosesNothing) {
    const char* env_rounds = std::getenv("NALO_KILL_ROUNDS");
    const int rounds = env_rounds ? std::atoi(env_rounds) : 5;
    // A directory to keep the files of a kill whose next run failed in.
    const char* keep_to = std::getenv("NALO_KILL_KEEP");
    const off_t start = file_size(dest_.path + ".sqd");

    // A run that is not killed: where the destination ends, and that the
    // checks below hold for a run that ends normally.
    const auto t0 = std::chrono::steady_clock::now();
    NaloRun whole = run();
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_EQ(whole.exit_code, 64) << whole.out;
    expect_each_once(originals_, census(), dest_.path, "a run not killed");
    const off_t end = file_size(dest_.path + ".sqd");
    std::fprintf(
        stderr, "a whole run: %lld ms, destination %lld -> %lld bytes\n",
        static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
        static_cast<long long>(start), static_cast<long long>(end));

    for (int i = 0; i < rounds; ++i) {
        restore();
        // Kill points spread evenly over the destination's growth; the first
        // ones fall in the move from IN.MSG, the rest in the one from IN.SQ.
        const off_t target = start + static_cast<off_t>((end - start) * (i + 0.5) / rounds);
        const bool killed = run_and_kill_at(target);
        const std::string round = "round " + std::to_string(i) + ", kill at " +
                                  std::to_string(target) + " bytes" + (killed ? "" : " (ended)");
        EXPECT_EQ(check_layouts(areas(), layout::Mode::AfterStop), std::vector<std::string>{})
            << round;
        Census c = census();
        expect_nothing_lost(originals_, c, round);
        int moved = 0;
        for (const Original& m : originals_) moved += c.whole[m.subject].count(dest_.path) > 0;

        // What the kill left, kept by hand for a look when the next run fails.
        const std::string kept =
            keep_to ? std::string(keep_to) + "/round-" + std::to_string(i) : "";
        if (keep_to) {
            fs::remove_all(kept);
            fs::copy(dir_.path(), kept, fs::copy_options::recursive);
        }
        NaloRun next = run();
        EXPECT_LT(next.exit_code, 128) << round << next.out;
        if (keep_to && next.exit_code < 128) fs::remove_all(kept);
        EXPECT_EQ(check_layouts(areas(), layout::Mode::AfterStop), std::vector<std::string>{})
            << round;
        Census after = census();
        expect_nothing_lost(originals_, after, round + ", then a whole run");
        int doubled = 0, unmoved = 0;
        for (const Original& m : originals_) {
            doubled += after.count(m.subject) > 1;
            unmoved += !m.tag.empty() && after.whole[m.subject].count(dest_.path) == 0;
        }
        std::fprintf(stderr,
                     "%s: %d in the destination; after a whole run %d doubled, %d not moved\n",
                     round.c_str(), moved, doubled, unmoved);
        // The run after the kill finishes the killed run's work, once.
        expect_each_once(originals_, after, dest_.path, round + ", then a whole run");
    }
}

}  // namespace
