// A representative run (Forward, Move, Reply, Kill, MarkReceived and a
// report) repeated with a fault at each of its writes in turn, and with the
// machine stopped after each of its writes, until a run meets no fault.
// After every round: the bases pass the layout check, every message that
// was there before still exists, and a run that met a fault says so in its
// exit code. After a failure, a normal run then finishes the work.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "message_areas.h"
#include "scanner/match.h"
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
        fs::copy(dir_.path(), to, fs::copy_options::recursive);
    }
    void restore(const std::string& from) {
        for (auto& e : fs::directory_iterator(dir_.path())) fs::remove_all(e.path());
        fs::copy(from, dir_.path(), fs::copy_options::recursive);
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

}  // namespace
