// A run that ends early, by an error or by a stop signal, still closes its
// cached areas: a Squish area written in a locked batch gets its index and
// base header on disk.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "config/config.h"
#include "scanner/cache.h"
#include "scanner/nalo.h"
#include "scanner/scan.h"
#include "scanner/stop.h"
#include "testsupport/bytes.h"
#include "testsupport/scratch.h"
#include "text/error.h"

namespace {

namespace fs = std::filesystem;

// Writes one message into the Squish area "dest" through the cache, as a
// Forward does.
void forward_to_dest(Run& run, ScannedMessage& m) {
    MsgArea* dest = OpenCachedArea(run, "dest", AreaCreateIfMissing, TypeSquish, false);
    ASSERT_NE(dest, nullptr);
    ASSERT_EQ(dest->locked, 1);
    MsgHandle* msg = dest->operations->OpenMsg(dest, OpenCreate, 0);
    ASSERT_NE(msg, nullptr);
    const char text[] = "Forwarded text\r";
    ASSERT_EQ(dest->operations->WriteMsg(msg, 0, &m.header, text, sizeof text - 1, sizeof text - 1,
                                         0, nullptr),
              0);
    ASSERT_EQ(dest->operations->CloseMsg(msg), 0);
}

void forward_then_fail(const Config&, Run& run, ScannedMessage& m) {
    forward_to_dest(run, m);
    Error(205, 0, {"Cannot create message"});
}

void forward_then_signal(const Config&, Run& run, ScannedMessage& m) {
    forward_to_dest(run, m);
    ::raise(SIGTERM);
}

TEST(EarlyEnd, ClosesTheCachedAreasSoASquishBatchReachesTheDisk) {
    struct Case {
        MessageHandler handler;
        int level;
    } cases[] = {{forward_then_fail, 205}, {forward_then_signal, 128 + SIGTERM}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level);
        Scratch dir;
        dir.write("squish.cfg",
                  "Address 2:250/100\nNetArea NETMAIL netmail\n"
                  "EchoArea SRC src\nEchoArea DEST dest -$\n");
        dir.write("NALO.cfg", "");
        std::string msg(190, '\0');
        std::memcpy(msg.data(), "Writer", 6);
        std::memcpy(msg.data() + 72, "Subject", 7);
        dir.write("src/2.msg", msg + "Text\r");
        fs::path home = fs::current_path();
        fs::current_path(dir.path());

        ::Run run({.message_handler = c.handler});
        char prog[] = "nalo";
        char* argv[] = {prog, nullptr};
        testing::internal::CaptureStdout();
        int level = nalo_main(1, argv, run);
        std::string out = testing::internal::GetCapturedStdout();
        ::signal(SIGTERM, SIG_DFL);
        reset_stop();
        EXPECT_EQ(level, c.level) << out;
        EXPECT_FALSE(CachedAreasOpen(run));

        // The base header counts the message (offset 4: number of messages,
        // offset 8: highest message) and the index holds its one 12-byte entry.
        fs::current_path(home);
        std::string sqd = dir.read("dest.sqd");
        ASSERT_GE(sqd.size(), 256u);
        EXPECT_EQ(get_le32(sqd, 4), 1u);
        EXPECT_EQ(get_le32(sqd, 8), 1u);
        EXPECT_EQ(dir.read("dest.sqi").size(), 12u);
    }
}

}  // namespace
