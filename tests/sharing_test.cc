// Another program writes into the same bases while NALO runs its rules over
// them: both writers' messages must all be there afterwards, once each, and
// the bases as the layouts describe.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "message_areas.h"
#include "scanner/match.h"
#include "testsupport/layout_check.h"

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
    "Reply {\n"
    "Netmail\n"
    "To Replied\n"
    "ReplyFrom Robot 2:250/100\n"
    "}\n";

constexpr int kScanned = 300;  // messages in FIDO.TEST for the rules
constexpr int kReplied = 40;   // netmail messages that get a reply
constexpr int kOther = 150;    // messages the other writer adds to each area

const char* const kAreas[] = {"fidotest", "copies", "netmail"};

class Sharing : public AreaRuns {
  protected:
    // The other writer: appends kOther messages to each area in turn, each
    // area opened and closed for every message, as a tosser or an editor
    // does. Returns the number of messages it could not write.
    int other_writer() {
        MsgApiSettings api{0, 2, 0};
        if (MsgOpenApi(&api) != 0) return kOther * 3;
        int failed = 0;
        for (int i = 0; i < kOther; ++i)
            for (const char* area : kAreas) {
                const bool echo = std::string(area) != "netmail";
                MsgArea* a = MsgOpenArea(dir_.file(area).c_str(), AreaCreateIfMissing, type(echo));
                if (!a) {
                    ++failed;
                    continue;
                }
                const std::string subject = std::string("other ") + area + " " + std::to_string(i);
                Xmsg h =
                    header("Other", "All", subject.c_str(), addr(2, 240, 5), addr(2, 250, 100));
                const std::string text = "written beside the run " + std::to_string(i) + "\r";
                const auto len = static_cast<uint32_t>(text.size());
                MsgHandle* m = a->operations->OpenMsg(a, OpenCreate, 0);
                int32_t rc =
                    m ? a->operations->WriteMsg(m, 0, &h, text.data(), len, len, 0, nullptr) : -1;
                if (m && a->operations->CloseMsg(m) != 0) rc = -1;
                if (a->operations->CloseArea(a) != 0) rc = -1;
                if (rc != 0) ++failed;
            }
        (void)MsgCloseApi();
        return failed;
    }

    // How often each subject is in an area.
    std::map<std::string, int> subjects(const char* area) {
        std::map<std::string, int> out;
        for (const Stored& s : read_area(area, std::string(area) != "netmail"))
            ++out[std::string(field(s.header.subject))];
        return out;
    }
};

TEST_P(Sharing, AnotherWriterAndTheRunLoseAndDamageNothing) {
    setup(kRules);
    const NetAddress from = addr(2, 240, 99);
    for (int i = 0; i < kScanned; ++i) {
        const std::string subject = "echo " + std::to_string(i);
        put("fidotest", true,
            header("Ann", i % 2 ? "Copied" : "Mover", subject.c_str(), from, {}, 0),
            "text " + std::to_string(i) + "\r");
    }
    for (int i = 0; i < kReplied; ++i) {
        const std::string subject = "question " + std::to_string(i);
        put("netmail", false, header("Dee", "Replied", subject.c_str(), from, addr(2, 250, 100)),
            "please answer\r");
    }
    put("copies", true, header("Cy", "All", "already there", from, {}, 0), "old\r");

    // The other writer starts first, so that its appends run while NALO
    // scans, copies, kills and replies; neither waits for the other.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) ::_exit(other_writer() == 0 ? 0 : 1);
    NaloRun r = run();
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other writer failed";
    EXPECT_LT(r.exit_code, 128) << r.out;

    for (const char* area : kAreas) {
        const std::string path = dir_.file(area);
        EXPECT_EQ(squish() ? layout::CheckSquish(path, layout::Mode::Strict)
                  : jam()  ? layout::CheckJam(path, layout::Mode::Strict)
                           : layout::CheckSdm(path, layout::Mode::Strict),
                  std::vector<std::string>{})
            << area;
    }
    std::map<std::string, int> echo = subjects("fidotest"), copies = subjects("copies"),
                               net = subjects("netmail");
    for (int i = 0; i < kScanned; ++i) {
        const std::string subject = "echo " + std::to_string(i);
        EXPECT_EQ(echo[subject], i % 2) << subject;  // moved away, or copied and kept
        EXPECT_EQ(copies[subject], 1) << subject;
    }
    for (int i = 0; i < kReplied; ++i)
        EXPECT_EQ(net["question " + std::to_string(i)], 2) << i;  // the question and its reply
    EXPECT_EQ(copies["already there"], 1);
    for (int i = 0; i < kOther; ++i)
        for (const char* area : kAreas) {
            const std::string subject = std::string("other ") + area + " " + std::to_string(i);
            std::map<std::string, int>& in = area == kAreas[0]   ? echo
                                             : area == kAreas[1] ? copies
                                                                 : net;
            EXPECT_EQ(in[subject], 1) << subject;
        }
}

INSTANTIATE_TEST_SUITE_P(Formats, Sharing, kAllFormats, format_name);

}  // namespace
