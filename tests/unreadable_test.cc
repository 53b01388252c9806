// Whole runs over messages and areas that are there but cannot be had: a
// damaged message among sound ones, a *.MSG file whose open fails for
// another reason than a refusal to write, and a *.MSG directory whose
// listing fails. Each is a warning that names it and why; nothing else is
// left out, and what could not be had now is handled by the next run, once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "message_areas.h"
#include "testsupport/bytes.h"
#include "util/testing_env.h"

namespace {

const char* const kMoveToNet2 =
    "Forward {\nNetmail\nNoEchomail\nTo Sysop\nSubj Move*\nDestArea NET2\nMove\n}\n";
// Copies: the original stays where it is, so that a second run shows
// whether it takes a message it handled for new.
const char* const kCopyToNet2 =
    "Forward {\nNetmail\nNoEchomail\nTo Sysop\nSubj Move*\nDestArea NET2\n}\n";

int count_of(const std::string& text, const std::string& what) {
    int n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// Shows every file as changed a minute before it was: a message file put
// just before a run then lies before the run's start, as files tossed
// before a run do, and only the stamp the run stores decides whether the
// next run takes it for new.
class OlderFiles : public EnvWrapper {
  public:
    OlderFiles() : EnvWrapper(nullptr) {}
    int Stat(const char* path, struct stat* st) override {
        return older(base()->Stat(path, st), st);
    }
    int Fstat(int fd, struct stat* st) override { return older(base()->Fstat(fd, st), st); }
    std::unique_ptr<DirReader> OpenDir(const char* path) override {
        std::unique_ptr<DirReader> r = base()->OpenDir(path);
        if (!r) return r;
        return std::make_unique<Reader>(std::move(r));
    }

  private:
    static int older(int rc, struct stat* st) {
        if (rc == 0) st->st_ctim.tv_sec -= 60;
        return rc;
    }
    struct Reader : DirReader {
        explicit Reader(std::unique_ptr<DirReader> b) : base(std::move(b)) {}
        int Next(DirEntry* e) override { return base->Next(e); }
        int Stat(const char* name, struct stat* st) override {
            return older(base->Stat(name, st), st);
        }
        std::unique_ptr<DirReader> base;
    };
};

class Unreadable : public AreaRuns {
  protected:
    // Three messages to the sysop in NETMAIL, which the rules move to NET2;
    // their numbers.
    std::vector<uint32_t> put_three(const std::string& area = "netmail") {
        for (const char* subject : {"Move one", "Move two", "Move three"})
            put(area, false, header("Joe", "Sysop", subject, addr(2, 240, 5), addr(2, 250, 100)),
                std::string(subject) + "\r");
        std::vector<uint32_t> numbers;
        for (const Stored& s : read_area(area, false)) numbers.push_back(s.number);
        return numbers;
    }
    std::vector<std::string> subjects(const std::string& area) {
        std::vector<std::string> out;
        for (const Stored& s : read_area(area, false)) out.push_back(s.header.subject);
        return out;
    }
    // Overwrites four bytes of `file` at `at` with `value`.
    void poke32(const std::string& file, size_t at, uint32_t value) {
        std::string bytes = dir_.read(file);
        ASSERT_GE(bytes.size(), at + 4);
        for (int i = 0; i < 4; ++i) bytes[at + size_t(i)] = char((value >> (8 * i)) & 0xFF);
        dir_.write(file, bytes);
    }
    // Damages the second message of a base: Squish, the id of its frame;
    // JAM, the length of its subfields, which then run past the end of the
    // .jhr. Returns the file damaged.
    std::string damage_second(const std::string& area) {
        if (squish()) {
            // The second index entry names the frame.
            poke32(area + ".sqd", peek32(area + ".sqi", 12), 0);
            return area + ".sqd";
        }
        // The second index record: name CRC, then the header's offset; the
        // subfield length lies 8 bytes into the header.
        poke32(area + ".jhr", peek32(area + ".jdx", 12) + 8, 100000);
        return area + ".jhr";
    }
    uint32_t peek32(const std::string& file, size_t at) {
        const std::string bytes = dir_.read(file);
        uint32_t v = 0;
        for (int i = 3; i >= 0; --i) v = (v << 8) | uint8_t(bytes.at(at + size_t(i)));
        return v;
    }
};

// The message in the middle cannot be read: Squish, a frame whose id is
// gone; JAM, a header whose subfields run past the end of the .jhr; *.MSG,
// a file whose reads fail. A warning names the area, the number and why;
// the other two are moved; the damaged one stays as it was, and is not
// counted as scanned. A *.MSG file is left for the next run, which moves it.
TEST_P(Unreadable, DamagedMessageAmongSoundOnesIsAWarningAndTheOthersAreHandled) {
    setup(kCopyToNet2);
    const std::vector<uint32_t> n = put_three();
    ASSERT_EQ(n.size(), 3u);
    OlderFiles older;
    FaultEnv env(&older);
    std::string warning;
    std::string damaged_file;
    if (base()) {
        damaged_file = damage_second("netmail");
        warning =
            "Cannot open message " + std::to_string(n[1]) + " in NETMAIL: damaged; left alone\n";
    } else {
        env.FailReads("netmail/" + std::to_string(n[1]) + ".msg", EIO);
        warning = "Cannot open message " + std::to_string(n[1]) + " in NETMAIL: `netmail/" +
                  std::to_string(n[1]) + ".msg': Input/output error; left for the next run\n";
        damaged_file = "netmail/" + std::to_string(n[1]) + ".msg";
    }
    const std::string damaged_bytes = dir_.read(damaged_file);

    NaloRun r = run_nalo_in_process(dir_.path(), {"-lnalo.log"}, &env);
    EXPECT_LT(r.exit_code, 200) << r.out;
    EXPECT_EQ(count_of(r.out, warning), 1) << r.out;
    EXPECT_EQ(count_of(log(), "! NALO " + warning), 1) << log();
    EXPECT_EQ(subjects("net2"), (std::vector<std::string>{"Move one", "Move three"}));
    // Two in NETMAIL, and their copies when NET2 is scanned after it.
    EXPECT_TRUE(ends_with(log(), "+ NALO End. 4 msgs (4 net, 0 echo).\n")) << log();
    if (!squish()) {
        EXPECT_EQ(dir_.read(damaged_file), damaged_bytes);
    }

    if (base()) return;
    NaloRun again = run_nalo_in_process(dir_.path(), {"-lnalo.log"}, &older);
    EXPECT_LT(again.exit_code, 200) << again.out;
    EXPECT_EQ(count_of(again.out, "Cannot"), 0) << again.out;
    // Copied once each: the files copied before are not new to this run.
    EXPECT_EQ(subjects("net2"), (std::vector<std::string>{"Move one", "Move three", "Move two"}));
    EXPECT_EQ(subjects("netmail").size(), 3u);
}

// A *.MSG file whose open for reading and writing fails for another reason
// than a refusal to write is no read-only file: a warning gives the reason,
// the file is left for the next run, and that run, without the fault,
// moves it once.
TEST_P(Unreadable, MessageFileThatCannotBeOpenedNowIsLeftForTheNextRun) {
    if (base()) GTEST_SKIP() << "a message of a base has no file of its own";
    for (int fault : {ENOSPC, EIO}) {
        SCOPED_TRACE(std::strerror(fault));
        for (const char* area : {"netmail", "net2"}) std::filesystem::remove_all(dir_.file(area));
        std::filesystem::remove(dir_.file("nalo.log"));
        setup(kMoveToNet2);
        const std::vector<uint32_t> n = put_three();
        ASSERT_EQ(n.size(), 3u);
        // No rule's: the stamp left for the message that could not be opened
        // lets it through to the next run as well, which must not take it
        // for new.
        put("netmail", false, header("Joe", "Sysop", "Keep", addr(2, 240, 5), addr(2, 250, 100)),
            "Keep\r");
        const std::string name = std::to_string(n[1]) + ".msg";
        OlderFiles older;
        FaultEnv env(&older);
        env.FailOpens("netmail/" + name, fault, O_RDWR);
        NaloRun r = run_nalo_in_process(dir_.path(), {"-lnalo.log"}, &env);
        EXPECT_LT(r.exit_code, 200) << r.out;
        EXPECT_GT(env.faults(), 0u);
        const std::string warning = "Cannot open message " + std::to_string(n[1]) +
                                    " in NETMAIL: `netmail/" + name + "': " + std::strerror(fault) +
                                    "; left for the next run\n";
        EXPECT_EQ(count_of(r.out, warning), 1) << r.out;
        EXPECT_EQ(count_of(log(), "! NALO " + warning), 1) << log();
        EXPECT_EQ(count_of(r.out, "read-only"), 0) << r.out;
        EXPECT_EQ(subjects("net2"), (std::vector<std::string>{"Move one", "Move three"}));
        EXPECT_EQ(subjects("netmail"), (std::vector<std::string>{"Move two", "Keep"}));

        NaloRun again = run_nalo_in_process(dir_.path(), {"-lnalo.log"}, &older);
        EXPECT_LT(again.exit_code, 200) << again.out;
        EXPECT_EQ(count_of(again.out, "Cannot"), 0) << again.out;
        EXPECT_EQ(subjects("netmail"), (std::vector<std::string>{"Keep"}));
        EXPECT_TRUE(ends_with(log(), "+ NALO End. 1 msgs (1 net, 0 echo).\n")) << log();
        EXPECT_EQ(subjects("net2"),
                  (std::vector<std::string>{"Move one", "Move three", "Move two"}));
        for (const char* subject : {"Move one", "Move two", "Move three"})
            EXPECT_EQ(count_of(log(), ": NALO Move (NETMAIL) Joe: " + std::string(subject) + "\n"),
                      1)
                << log();
    }
}

// A *.MSG directory whose listing fails, at its start or after its first
// entry, makes the area's scan fail with a warning that says why, instead of
// passing for an area without mail: its stamp stays as it was, and the next
// run, without the fault, moves every message once.
TEST_P(Unreadable, DirectoryThatCannotBeListedFailsTheAreaWithItsReason) {
    if (base()) GTEST_SKIP() << "a base is no directory";
    const char* const move_to_netmail =
        "Forward {\nNetmail\nNoEchomail\nTo Sysop\nSubj Move*\nDestArea NETMAIL\nMove\n}\n";
    for (int after : {0, 1}) {
        SCOPED_TRACE(after);
        for (const char* area : {"netmail", "net2"}) std::filesystem::remove_all(dir_.file(area));
        std::filesystem::remove(dir_.file("nalo.log"));
        setup(move_to_netmail);
        ASSERT_EQ(put_three("net2").size(), 3u);
        // A stamp from an earlier run: the listing's failure must not move it.
        dir_.write("net2/nalo.tim", std::string("\x01\x00\x00\x00", 4));
        FaultEnv env;
        env.FailListing("net2", EIO, after);
        NaloRun r = run_nalo_in_process(dir_.path(), {"-lnalo.log"}, &env);
        EXPECT_LT(r.exit_code, 200) << r.out;
        EXPECT_GT(env.faults(), 0u);
        const std::string warning = "Can't open area NET2 `net2'! (Input/output error)\n";
        EXPECT_EQ(count_of(r.out, warning), 1) << r.out;
        EXPECT_EQ(count_of(log(), "! NALO " + warning), 1) << log();
        EXPECT_EQ(dir_.read("net2/nalo.tim"), std::string("\x01\x00\x00\x00", 4));
        EXPECT_EQ(subjects("net2").size(), 3u);

        NaloRun again = run_nalo_in_process(dir_.path(), {"-lnalo.log"}, nullptr);
        EXPECT_LT(again.exit_code, 200) << again.out;
        EXPECT_TRUE(subjects("net2").empty());
        EXPECT_EQ(subjects("netmail"),
                  (std::vector<std::string>{"Move one", "Move two", "Move three"}));
    }
}

// nalolist counts what it lists: a base with a damaged message among sound
// ones lists the sound ones under their count, shows the damaged one in its
// place with its reason, tells it on the standard error, and ends with 1.
TEST_P(Unreadable, NalolistCountsWhatItListsAndTellsWhatCannotBeRead) {
    if (!base()) GTEST_SKIP() << "a *.MSG file of a header's length always reads";
    setup("");
    const std::vector<uint32_t> n = put_three();
    ASSERT_EQ(n.size(), 3u);
    const std::string area = dir_.file("netmail");
    const std::string kind = squish() ? "Squish" : "JAM";
    auto list = [&](int* status, std::string* err) {
        const std::string cmd =
            std::string(NALOLIST_BINARY) + " " + area + " 2>" + dir_.file("stderr.txt");
        FILE* p = ::popen(cmd.c_str(), "r");
        std::string out;
        char buf[512];
        size_t got;
        while (p && (got = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, got);
        const int rc = p ? ::pclose(p) : -1;
        *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
        *err = dir_.read("stderr.txt");
        return out;
    };
    int status;
    std::string err;
    std::string out = list(&status, &err);
    EXPECT_EQ(status, 0) << err;
    EXPECT_EQ(out.rfind("Area " + area + " (" + kind + "), 3 messages\n", 0), 0u) << out;
    EXPECT_EQ(err, "");

    damage_second("netmail");
    out = list(&status, &err);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(
        out.rfind("Area " + area + " (" + kind + "), 2 messages, and 1 that cannot be read\n", 0),
        0u)
        << out;
    EXPECT_EQ(count_of(out, "\n#" + std::to_string(n[0]) + "\n"), 1) << out;
    EXPECT_EQ(count_of(out, "\n#" + std::to_string(n[1]) + " cannot be read: damaged\n"), 1) << out;
    EXPECT_EQ(count_of(out, "\n#" + std::to_string(n[2]) + "\n"), 1) << out;
    EXPECT_EQ(count_of(out, "  Subj: "), 2) << out;
    EXPECT_EQ(err, "nalolist: message " + std::to_string(n[1]) + " of `" + area +
                       "' cannot be read: damaged\n");
}

INSTANTIATE_TEST_SUITE_P(Formats, Unreadable, kAllFormats, format_name);

}  // namespace
