// A representative run (Forward, Move, Reply, Kill, MarkReceived and a
// report) repeated with a fault at each of its writes in turn, and with the
// machine stopped after each of its writes, until a run meets no fault.
// After every round: the bases pass the layout check, every message that
// was there before still exists, and a run that met a fault says so in its
// exit code. After a failure, a normal run then finishes the work.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "message_areas.h"
#include "scanner/journal.h"
#include "scanner/match.h"
#include "scanner/report.h"
#include "testsupport/layout_check.h"
#include "util/testing_env.h"

namespace fs = std::filesystem;

namespace {

const char* const kRules =
    "Sysop Sam Sysop\n"
    "Forward {\n"
    "Area FIDO.TEST\n"
    "To Mover\n"
    "DestArea COPIES\n"
    "Move\n"
    "}\n"
    "Forward {\n"
    "Area FIDO.TEST\n"
    "To Copied\n"
    "DestArea COPIES\n"
    "}\n"
    "Kill {\n"
    "Area FIDO.TEST\n"
    "Subj Junk*\n"
    "}\n"
    "Reply {\n"
    "Netmail\n"
    "To Replied\n"
    "ReplyFrom Robot 2:250/100\n"
    "MarkReceived\n"
    "}\n"
    "Notify {\n"
    "Netmail\n"
    "To Reported\n"
    "}\n";

class FaultLoop : public AreaRuns {
  protected:
    // The areas before any run: echo mail for every echo rule, netmail for
    // the reply and the report.
    void fill() {
        setup(kRules);
        const NetAddress from = addr(2, 240, 99);
        for (int i = 0; i < 3; ++i) {
            const std::string n = std::to_string(i);
            put("fidotest", true, header("Ann", "Mover", ("move " + n).c_str(), from, {}, 0),
                "moved text " + n + "\r");
            put("fidotest", true, header("Bob", "Copied", ("copy " + n).c_str(), from, {}, 0),
                "copied text " + n + "\r");
            put("fidotest", true, header("Cy", "All", ("Junk " + n).c_str(), from, {}, 0),
                "junk text " + n + "\r");
        }
        put("netmail", false, header("Dee", "Replied", "question", from, addr(2, 250, 100)),
            "please answer\r");
        put("netmail", false, header("Eve", "Reported", "news", from, addr(2, 250, 100)),
            "to report\r");
        for (const char* area : {"netmail", "net2", "fidotest", "copies"})
            originals_[area] = bodies(area);
    }

    static bool echo(const std::string& area) { return area == "fidotest" || area == "copies"; }

    // subject + text of every message of an area, counted.
    std::map<std::string, int> bodies(const std::string& area) {
        std::map<std::string, int> out;
        for (const Stored& s : read_area(area, echo(area)))
            ++out[std::string(field(s.header.subject)) + "|" + s.text];
        return out;
    }

    // nalo_main in this process, in the scratch directory, through `env`.
    NaloRun run_through(Env* env) { return run_nalo_in_process(dir_.path(), {"-lnalo.log"}, env); }

    std::vector<std::string> check_layout(layout::Mode mode) {
        std::vector<std::string> findings;
        for (const char* area : {"netmail", "net2", "fidotest", "copies"}) {
            std::vector<std::string> f =
                squish() ? layout::CheckSquish(dir_.file(area), mode)
                : jam()  ? layout::CheckJam(dir_.file(area), mode)
                         : (fs::exists(dir_.file(area)) ? layout::CheckSdm(dir_.file(area), mode)
                                                        : std::vector<std::string>{});
            for (std::string& s : f) findings.push_back(std::string(area) + ": " + s);
        }
        return findings;
    }

    // Every message that was in an area before the runs is still somewhere,
    // whole: unchanged in its area, or moved (its text behind the note that
    // a move puts first) into COPIES.
    void expect_nothing_lost(const std::string& round) {
        std::vector<std::string> everywhere;
        for (const char* area : {"netmail", "net2", "fidotest", "copies"})
            for (auto& [body, count] : bodies(area)) everywhere.push_back(body);
        for (auto& [area, messages] : originals_)
            for (auto& [body, count] : messages) {
                // Junk is killed on purpose.
                if (body.rfind("Junk", 0) == 0) continue;
                const std::string subject = body.substr(0, body.find('|') + 1);
                const std::string text = body.substr(body.find('|') + 1);
                bool found = false;
                for (const std::string& b : everywhere)
                    found = found || (b.rfind(subject, 0) == 0 && b.size() >= body.size() &&
                                      b.compare(b.size() - text.size(), text.size(), text) == 0);
                EXPECT_TRUE(found) << round << ": lost " << body << "\n" << dump();
            }
    }

    std::string dump() {
        std::string out;
        for (const char* area : {"netmail", "net2", "fidotest", "copies"})
            for (auto& [body, count] : bodies(area))
                out += std::string(area) + ": " + body + " x" + std::to_string(count) + "\n";
        return out;
    }

    // The state a run with no fault leaves, per area.
    std::map<std::string, std::map<std::string, int>> state() {
        std::map<std::string, std::map<std::string, int>> out;
        for (const char* area : {"netmail", "net2", "fidotest", "copies"}) out[area] = bodies(area);
        return out;
    }

    // Copies the scratch directory's files aside and back.
    void save(const std::string& to) {
        fs::remove_all(to);
        copy_keeping_times(dir_.path(), to);
    }
    void restore(const std::string& from) {
        for (auto& e : fs::directory_iterator(dir_.path())) fs::remove_all(e.path());
        copy_keeping_times(from, dir_.path());
    }
    // As `cp -a` copies (a restore by the sysop): modification times kept,
    // so that a state put back holds the contents it held, not new mail.
    static void copy_keeping_times(const std::string& from, const std::string& to) {
        fs::copy(from, to, fs::copy_options::recursive);
        // Files first, then directories, whose times the copies moved.
        for (bool dirs : {false, true})
            for (const auto& e : fs::recursive_directory_iterator(from))
                if (e.is_directory() == dirs)
                    fs::last_write_time(to + "/" + fs::relative(e.path(), from).string(),
                                        fs::last_write_time(e.path()));
    }

    std::map<std::string, std::map<std::string, int>> originals_;
};

// The statistics at the end of a run's console output.
std::string statistics(const std::string& out) {
    std::size_t at = out.find(" msgs (");
    return at == std::string::npos ? std::string() : out.substr(out.rfind('\n', at));
}

// Message bodies that differ between runs (report and reply texts hold the
// run's time) are compared by subject alone.
std::map<std::string, int> subjects(const std::map<std::string, int>& bodies) {
    std::map<std::string, int> out;
    for (auto& [body, count] : bodies) out[body.substr(0, body.find('|'))] += count;
    return out;
}

TEST_P(FaultLoop, AFailedWriteAtAnyPointLosesNothingAndEndsWithAnError) {
    fill();
    const std::string before = dir_.path() + ".before";
    save(before);

    // The run with no fault: what every round is measured against.
    FaultEnv clean;
    NaloRun reference = run_through(&clean);
    ASSERT_LT(reference.exit_code, 128) << reference.out;
    const uint64_t total = clean.operations();
    ASSERT_GT(total, 10u);
    const auto done = state();

    int rounds = 0;
    for (int fault : {ENOSPC, EIO, FaultEnv::kShortWrite}) {
        for (uint64_t n = 1; n <= total; ++n) {
            restore(before);
            FaultEnv env;
            env.FailNth(n, fault);
            NaloRun r = run_through(&env);
            const std::string round = "fault " + std::to_string(fault) + " at operation " +
                                      std::to_string(n) + "\n" + r.out;
            // A run may take one operation fewer than the reference: a *.MSG
            // file that aged past the settling time while a slow machine ran
            // is not probed for a writer. A fault beyond its last operation
            // has nothing to test.
            if (env.faults() == 0 && env.operations() < n) continue;
            ++rounds;
            EXPECT_EQ(env.faults(), 1u) << round;
            // A write that failed ends the run with an error level; an area
            // that cannot be made is passed over with a warning. A short
            // write is no failure: the rest is written by the next call.
            const bool reported =
                r.exit_code >= 200 || r.out.find("Can't open area") != std::string::npos;
            if (!reported) {
                // The failed write was absorbed (a short write finished, or
                // the library completed its change from the files): then the
                // run must have done all that it says, as the clean run did.
                EXPECT_EQ(statistics(r.out), statistics(reference.out)) << round;
                for (auto& [area, messages] : done)
                    EXPECT_EQ(subjects(bodies(area)), subjects(messages)) << round << area;
            }
            EXPECT_EQ(check_layout(layout::Mode::Strict), std::vector<std::string>{}) << round;
            expect_nothing_lost(round);

            // The next run, with the disk sound again, finishes the work:
            // every area as the run with no fault left it, the report too.
            FaultEnv sound;
            NaloRun next = run_through(&sound);
            EXPECT_LT(next.exit_code, 128) << round << next.out;
            EXPECT_EQ(check_layout(layout::Mode::Strict), std::vector<std::string>{}) << round;
            expect_nothing_lost(round);
            for (auto& [area, messages] : done)
                EXPECT_EQ(subjects(bodies(area)), subjects(messages)) << round << ": " << area;
        }
    }
    std::fprintf(stderr, "fault rounds: %d over %llu operations\n", rounds,
                 static_cast<unsigned long long>(total));
    fs::remove_all(before);
}

TEST_P(FaultLoop, AStopAfterAnyWriteLosesNothing) {
    fill();
    const std::string before = dir_.path() + ".before";
    save(before);

    StopEnv clean;
    NaloRun reference = run_through(&clean);
    ASSERT_LT(reference.exit_code, 128) << reference.out;
    const uint64_t total = clean.writes();
    const auto done = state();

    for (uint64_t n = 0; n < total; ++n) {
        restore(before);
        StopEnv stopped(nullptr, n);
        // The stopped run goes on with its writes lost: it must end, and
        // harm nothing on disk.
        run_through(&stopped);
        const std::string round = "stop after write " + std::to_string(n);
        EXPECT_EQ(check_layout(layout::Mode::AfterStop), std::vector<std::string>{}) << round;
        expect_nothing_lost(round);

        // The next run finishes the stopped run's work: every area as a run
        // with no stop leaves it, nothing doubled.
        NaloRun next = run_through(nullptr);
        EXPECT_LT(next.exit_code, 128) << round << next.out;
        EXPECT_EQ(check_layout(layout::Mode::AfterStop), std::vector<std::string>{}) << round;
        expect_nothing_lost(round);
        for (auto& [area, messages] : done)
            EXPECT_EQ(subjects(bodies(area)), subjects(messages)) << round << ": " << area << "\n"
                                                                  << next.out;
    }
    std::fprintf(stderr, "stop rounds: %llu\n", static_cast<unsigned long long>(total));
    fs::remove_all(before);
}

INSTANTIATE_TEST_SUITE_P(Formats, FaultLoop, kAllFormats, format_name);

// Twit with and without Kill into one file, Forward with Report, and a
// Notify of netmail, whose report goes into the primary netmail area (a
// *.MSG one in that format): the runs whose every effect must happen once.
const char* const kOnceRules =
    "Sysop Sam Sysop\n"
    "Twit {\n"
    "Area FIDO.TEST\n"
    "From Troll\n"
    "File twit.txt\n"
    "Kill\n"
    "}\n"
    "Twit {\n"
    "Area FIDO.TEST\n"
    "From Heckler\n"
    "Subj Loud*\n"
    "File twit.txt\n"
    "}\n"
    "Forward {\n"
    "Area FIDO.TEST\n"
    "To Copied\n"
    "DestArea COPIES\n"
    "Report\n"
    "}\n"
    "Notify {\n"
    "Netmail\n"
    "To Reported\n"
    "}\n";

const char* const kKeptTwit = "\"kept\"\n";

class OnceLoop : public FaultLoop {
  protected:
    void fill() {
        setup(kOnceRules);
        dir_.write("twit.txt", kKeptTwit);
        const NetAddress from = addr(2, 240, 99);
        put("netmail", false, header("Eve", "Reported", "news", from, addr(2, 250, 100)),
            "to report\r");
        for (int i = 0; i < 3; ++i) {
            const std::string n = std::to_string(i);
            if (i < 2)
                put("fidotest", true, header("Troll", "All", ("Junk " + n).c_str(), from, {}, 0),
                    "junk text " + n + "\r");
            put("fidotest", true, header("Bob", "Copied", ("copy " + n).c_str(), from, {}, 0),
                "copied text " + n + "\r");
            if (i < 2)
                put("fidotest", true, header("Heckler", "All", ("Loud " + n).c_str(), from, {}, 0),
                    "loud text " + n + "\r");
        }
        for (const char* area : {"netmail", "net2", "fidotest", "copies"})
            originals_[area] = bodies(area);
    }

    // Everything a run leaves that must be the same however it got there:
    // every message's subject and text (the Via lines aside, which hold the
    // time of the run), the twit file's bytes, and whether the journal and
    // the pending report are left.
    std::map<std::string, std::string> files(bool report_lines_only) {
        std::map<std::string, std::string> out;
        for (const char* area : {"netmail", "net2", "fidotest", "copies"}) {
            std::string& all = out[area];
            std::string report;
            for (const Stored& s : read_area(area, echo(area))) {
                const std::string text = without_via(s.text);
                if (std::string(s.header.from_name) == "NALO") {
                    // A run that ended with an error wrote its report
                    // then: the lines may come in two messages.
                    report += report_lines_only ? message_lines(text) : text + "\n";
                    continue;
                }
                all += std::string(s.header.subject) + "|" + text + "\n";
            }
            if (!report.empty()) out[std::string(area) + " report"] = report;
        }
        out["twit.txt"] = dir_.read("twit.txt");
        for (const char* state : {"nalo.jnl", "nalo.rpt"})
            if (dir_.exists(state)) out[state] = "left";
        return out;
    }

    static std::string without_via(std::string text) {
        for (size_t at = text.find("\x01Via "); at != std::string::npos;
             at = text.find("\x01Via ", at)) {
            const size_t end = text.find('\r', at);
            text.erase(at, end == std::string::npos ? end : end + 1 - at);
        }
        return text;
    }

    // The report's message lines, each on a line of its own.
    static std::string message_lines(const std::string& text) {
        std::string out;
        for (size_t at = text.find("\r  "); at != std::string::npos; at = text.find("\r  ", at + 1))
            out += text.substr(at + 1, text.find('\r', at + 1) - at - 1) + "\n";
        return out;
    }
};

// Where two maps differ, key by key.
template <typename Map>
std::string differences(const Map& want, const Map& got) {
    std::string out;
    for (auto& [key, value] : want) {
        auto it = got.find(key);
        if (it == got.end())
            out += key + ": missing\n";
        else if (it->second != value)
            out += key + ":\n want " + value + "\n got  " + it->second + "\n";
    }
    for (auto& [key, value] : got)
        if (!want.count(key)) out += key + ": not wanted, " + value + "\n";
    return out;
}

// Counts the operations of a run as StopEnv does (through a FaultEnv that
// fails none), and notes the count at the first write of the journal.
class JournalWrites : public EnvWrapper {
  public:
    JournalWrites() : EnvWrapper(&counter_) {}
    uint64_t first() const { return first_; }
    int Open(const char* path, int flags, mode_t mode) override {
        const int fd = EnvWrapper::Open(path, flags, mode);
        if (fd >= 0 && std::string(path) == "nalo.jnl" && (flags & O_ACCMODE) != O_RDONLY)
            journal_ = fd;
        return fd;
    }
    int Close(int fd) override {
        if (fd == journal_) journal_ = -1;
        return EnvWrapper::Close(fd);
    }
    ssize_t Pwrite(int fd, const void* buf, size_t count, off_t offset) override {
        const ssize_t n = EnvWrapper::Pwrite(fd, buf, count, offset);
        if (fd == journal_ && first_ == 0) first_ = counter_.operations();
        return n;
    }

  private:
    FaultEnv counter_;
    int journal_ = -1;
    uint64_t first_ = 0;
};

TEST_P(OnceLoop, AStopAfterAnyWriteLeavesEveryEffectOnce) {
    fill();
    const std::string before = dir_.path() + ".before";
    save(before);

    StopEnv clean;
    NaloRun reference = run_through(&clean);
    ASSERT_LT(reference.exit_code, 128) << reference.out;
    const uint64_t total = clean.writes();
    const auto done = files(false);
    // The fixture is what it is meant to be: four twit lines, four report
    // lines in one report, three copies.
    auto lines = [](const std::string& s) { return std::count(s.begin(), s.end(), '\n'); };
    ASSERT_EQ(lines(done.at("twit.txt")), 5) << done.at("twit.txt");
    ASSERT_EQ(lines(done.at("netmail report")), 1) << reference.out;
    ASSERT_EQ(lines(message_lines(done.at("netmail report"))), 4) << done.at("netmail report");

    int doubled_or_lost = 0, twice = 0;
    for (uint64_t n = 0; n < total; ++n) {
        restore(before);
        StopEnv stopped(nullptr, n);
        run_through(&stopped);
        const std::string round = "stop after write " + std::to_string(n);
        expect_nothing_lost(round);

        const std::string stopped_once = dir_.path() + ".stopped";
        save(stopped_once);
        // The next run, counted: where it first rewrites the journal.
        JournalWrites counted;
        NaloRun next = run_through(&counted);
        EXPECT_LT(next.exit_code, 128) << round << next.out;
        EXPECT_EQ(check_layout(layout::Mode::AfterStop), std::vector<std::string>{}) << round;
        std::string diff = differences(done, files(false));
        EXPECT_EQ(diff, "") << round << "\n" << next.out;

        // That run stopped in turn, once it has journaled the message the
        // first stop left in hand: the journal must still say what the
        // first run did of it.
        if (counted.first() != 0) {
            ++twice;
            restore(stopped_once);
            StopEnv again(nullptr, counted.first());
            run_through(&again);
            NaloRun last = run_through(nullptr);
            EXPECT_LT(last.exit_code, 128) << round << last.out;
            const std::string after_two = differences(done, files(false));
            EXPECT_EQ(after_two, "") << round << ", then after write " << counted.first() << "\n"
                                     << last.out;
            if (diff.empty()) diff = after_two;
        }
        fs::remove_all(stopped_once);
        doubled_or_lost += !diff.empty();
    }
    std::fprintf(stderr,
                 "stop rounds: %llu (%d stopped again), %d of them left an effect twice or not "
                 "at all\n",
                 static_cast<unsigned long long>(total), twice, doubled_or_lost);
    fs::remove_all(before);
}

TEST_P(OnceLoop, AFailedWriteAtAnyPointLeavesEveryEffectOnce) {
    fill();
    const std::string before = dir_.path() + ".before";
    save(before);

    FaultEnv clean;
    NaloRun reference = run_through(&clean);
    ASSERT_LT(reference.exit_code, 128) << reference.out;
    const uint64_t total = clean.operations();
    const auto done = files(true);

    int rounds = 0, doubled_or_lost = 0;
    for (int fault : {ENOSPC, EIO}) {
        for (uint64_t n = 1; n <= total; ++n) {
            restore(before);
            FaultEnv env;
            env.FailNth(n, fault);
            NaloRun r = run_through(&env);
            if (env.faults() == 0 && env.operations() < n) continue;
            ++rounds;
            const std::string round = "fault " + std::to_string(fault) + " at operation " +
                                      std::to_string(n) + "\n" + r.out;
            expect_nothing_lost(round);

            FaultEnv sound;
            NaloRun next = run_through(&sound);
            EXPECT_LT(next.exit_code, 128) << round << next.out;
            EXPECT_EQ(check_layout(layout::Mode::Strict), std::vector<std::string>{}) << round;
            const std::string diff = differences(done, files(true));
            EXPECT_EQ(diff, "") << round << "\n" << next.out;
            doubled_or_lost += !diff.empty();
        }
    }
    std::fprintf(stderr,
                 "fault rounds: %d over %llu operations, %d left an effect twice or not "
                 "at all\n",
                 rounds, static_cast<unsigned long long>(total), doubled_or_lost);
    fs::remove_all(before);
}

// A twit line cut short (a process killed inside its write, or a disk
// that filled after part of it) is completed by the next run, which the
// journal tells where the line begins: no broken line, no second one.
TEST_P(OnceLoop, ATwitLineCutShortIsCompleted) {
    fill();
    const std::string before = dir_.path() + ".before";
    save(before);
    NaloRun reference = run_through(nullptr);
    ASSERT_LT(reference.exit_code, 128) << reference.out;
    const auto done = files(false);
    const std::string twit = done.at("twit.txt");
    const std::string first = twit.substr(0, twit.find('\n', std::strlen(kKeptTwit)) + 1);

    restore(before);
    // The first Troll message, as the stopped run journaled it.
    MsgArea* area = MsgOpenArea(dir_.file("fidotest").c_str(), AreaOpenExisting, type(true));
    ASSERT_NE(area, nullptr);
    JournalMessage in_hand;
    for (const Stored& s : read_area("fidotest", true))
        if (in_hand.area.empty() && std::string(s.header.from_name) == "Troll")
            in_hand = JournalMessage{"fidotest",
                                     area->operations->MsgnToUid(area, s.number),
                                     header_hash(s.header),
                                     0,
                                     std::nullopt,
                                     std::strlen(kKeptTwit)};
    ASSERT_EQ(area->operations->CloseArea(area), 0);
    ASSERT_FALSE(in_hand.area.empty());
    for (size_t cut : {std::size_t{0}, std::size_t{1}, (first.size() - std::strlen(kKeptTwit)) / 2,
                       first.size() - std::strlen(kKeptTwit) - 1}) {
        restore(before);
        dir_.write("twit.txt", first.substr(0, std::strlen(kKeptTwit) + cut));
        dir_.write("nalo.jnl", encode_journal(Journal{in_hand, std::nullopt}));
        NaloRun next = run_through(nullptr);
        EXPECT_LT(next.exit_code, 128) << next.out;
        EXPECT_EQ(differences(done, files(false)), "") << "cut after " << cut << "\n" << next.out;
    }
    fs::remove_all(before);
}

// So is a report line: the pending report text a stop cut inside the
// message's heading or line is cut back to where the journal says it
// began, and the text goes on whole.
TEST_P(OnceLoop, AReportLineCutShortIsWrittenWhole) {
    fill();
    const std::string before = dir_.path() + ".before";
    save(before);
    NaloRun reference = run_through(nullptr);
    ASSERT_LT(reference.exit_code, 128) << reference.out;
    const auto done = files(false);

    restore(before);
    const std::vector<Stored> netmail = read_area("netmail", false);
    ASSERT_EQ(netmail.size(), 1u);
    MsgArea* area = MsgOpenArea(dir_.file("netmail").c_str(), AreaOpenExisting, type(false));
    ASSERT_NE(area, nullptr);
    const JournalMessage in_hand{"netmail",
                                 area->operations->MsgnToUid(area, netmail[0].number),
                                 header_hash(netmail[0].header),
                                 0,
                                 std::nullopt,
                                 std::nullopt};
    ASSERT_EQ(area->operations->CloseArea(area), 0);
    char number[16];
    std::snprintf(number, sizeof number, "%04u", netmail[0].number);
    const std::string text = report_heading("NETMAIL") + "  16 Dec 26 (" + number + ") Eve: news\r";
    for (size_t cut :
         {std::size_t{1}, report_heading("NETMAIL").size(), text.size() - 12, text.size() - 1}) {
        restore(before);
        dir_.write("nalo.rpt", text.substr(0, cut));
        dir_.write("nalo.jnl", encode_journal(Journal{in_hand, std::nullopt}));
        NaloRun next = run_through(nullptr);
        EXPECT_LT(next.exit_code, 128) << next.out;
        EXPECT_EQ(differences(done, files(false)), "") << "cut after " << cut << "\n" << next.out;
    }
    fs::remove_all(before);
}

// The close of a new *.MSG message file of one area, once it has its name, reports
// EIO after closing it: a write the system deferred and found failed at
// the close.
class FailedCloseEnv : public EnvWrapper {
  public:
    explicit FailedCloseEnv(std::string dir) : EnvWrapper(nullptr), dir_(std::move(dir) + "/") {}
    int Open(const char* path, int flags, mode_t mode) override {
        const int fd = EnvWrapper::Open(path, flags, mode);
        if (fd >= 0 && (flags & O_CREAT)) created_[path] = fd;
        return fd;
    }
    int RenameNoReplace(const char* from, const char* to) override {
        const int rc = EnvWrapper::RenameNoReplace(from, to);
        auto it = created_.find(from);
        if (rc == 0 && it != created_.end() && std::string(to).rfind(dir_, 0) == 0 &&
            ends_with(to, ".msg"))
            named_.insert(it->second);
        return rc;
    }
    int Close(int fd) override {
        const int rc = EnvWrapper::Close(fd);
        for (auto it = created_.begin(); it != created_.end();)
            it = it->second == fd ? created_.erase(it) : std::next(it);
        if (named_.erase(fd) == 0 || rc != 0) return rc;
        ++failed_;
        errno = EIO;
        return -1;
    }
    int failed() const { return failed_; }

  private:
    std::string dir_;
    std::map<std::string, int> created_;
    std::set<int> named_;
    int failed_ = 0;
};

// A *.MSG report message is named as soon as its text is written; a close
// that fails after that ends the run, and neither the report the error
// exit writes nor the next run writes the report again.
TEST_P(OnceLoop, AReportWhoseCloseFailedIsWrittenOnce) {
    if (base()) GTEST_SKIP() << "a base's message is named by its index, not at its close";
    fill();
    const std::string before = dir_.path() + ".before";
    save(before);
    NaloRun reference = run_through(nullptr);
    ASSERT_LT(reference.exit_code, 128) << reference.out;
    const auto done = files(false);

    restore(before);
    FailedCloseEnv env("netmail");  // as the configuration names it
    NaloRun failed = run_through(&env);
    EXPECT_EQ(env.failed(), 1);
    EXPECT_EQ(failed.exit_code, 205) << failed.out;
    NaloRun next = run_through(nullptr);
    EXPECT_LT(next.exit_code, 128) << next.out;
    EXPECT_EQ(differences(done, files(false)), "") << failed.out << next.out;
    fs::remove_all(before);
}

INSTANTIATE_TEST_SUITE_P(Formats, OnceLoop, kAllFormats, format_name);

}  // namespace
