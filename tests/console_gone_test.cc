// A console that goes away in the middle of a run (`nalo | head -1`) does
// not stop it: the run does its work to the end and says so in the log.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "message_areas.h"

namespace {

TEST(ConsoleGone, RunGoesOnToTheEndWithTheLog) {
    Scratch dir;
    // Enough areas that their Scanning lines fill the pipe long before the
    // last one, whose message is moved.
    std::string cfg = kNetmailCfg;
    constexpr int kAreas = 120;
    for (int i = 0; i < kAreas; ++i)
        cfg += "EchoArea AREA." + std::to_string(i) + " area" + std::to_string(i) + "\n";
    write_setup(dir, cfg, "Forward {\nArea AREA.119\nDestArea AREA.0\nMove\n}\n");
    MsgArea* a = MsgOpenArea(dir.file("area119").c_str(), AreaCreateIfMissing, TypeSdm | TypeEcho);
    ASSERT_NE(a, nullptr);
    MsgHandle* m = a->operations->OpenMsg(a, OpenCreate, 0);
    ASSERT_NE(m, nullptr);
    Xmsg h = header("Ann", "All", "last area", addr(2, 240, 5), {}, 0);
    ASSERT_EQ(a->operations->WriteMsg(m, 0, &h, "text\r", 5, 5, 0, nullptr), 0);
    ASSERT_EQ(a->operations->CloseMsg(m), 0);
    ASSERT_EQ(a->operations->CloseArea(a), 0);

    const int code = run_nalo_console_closed(dir.path(), {"-lnalo.log"}, "Scanning").exit_code;
    EXPECT_EQ(code, 64) << "a Move, and no signal";
    const std::string log = dir.read("nalo.log");
    EXPECT_NE(log.find("! NALO The console went away: the run went on, its lines are in the log "
                       "only\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("+ NALO End. "), std::string::npos) << log;
    EXPECT_EQ(log.find("Stopped"), std::string::npos) << log;
    // The message moved from the last area into the first.
    a = MsgOpenArea(dir.file("area0").c_str(), AreaOpenExisting, TypeSdm | TypeEcho);
    ASSERT_NE(a, nullptr);
    EXPECT_GE(a->highest_message, 1u);
    ASSERT_EQ(a->operations->CloseArea(a), 0);
}

}  // namespace
