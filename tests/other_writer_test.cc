// Another program kills messages of the area NALO moves mail out of and
// answers pings in, while NALO runs: every message ends where the rules put
// it, once, or was taken by the other program; nothing the rules did not
// match is gone but what the other program took.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "message_areas.h"

namespace {

constexpr int kMessages = 300;
constexpr int kMostKills = 60;

// What a message is for: moved ("Mover"), answered and killed ("Ping"), or
// left alone ("Other").
const char* addressee(int i) {
    return i % 3 == 0 ? "Mover" : i % 3 == 1 ? "Ping" : "Other";
}

class OtherWriter : public AreaRuns {
  protected:
    // A file or directory that changes each time NALO writes into NET2: the
    // writer kills one message each time, so that its kills fall among
    // NALO's changes rather than all before or after them.
    std::string marker() const {
        return dir_.file(squish() ? "net2.sqd" : jam() ? "net2.jhr" : "net2");
    }

    // The other program: until `stop` is closed or it has killed its share,
    // kills the first, the last or some other message of NETMAIL through
    // the library, each after NALO wrote into NET2, and writes the
    // addressee and subject of each message it killed to `out`.
    [[noreturn]] void writer(int stop, int out) {
        const std::string path = dir_.file("netmail");
        struct timespec seen {};
        std::srand(7);
        for (int kills = 0, tries = 0; kills < kMostKills;) {
            char c;
            if (read(stop, &c, 1) == 0) break;
            struct stat st;
            if (stat(marker().c_str(), &st) != 0 ||
                (st.st_mtim.tv_sec == seen.tv_sec && st.st_mtim.tv_nsec == seen.tv_nsec)) {
                sched_yield();
                continue;
            }
            seen = st.st_mtim;
            MsgArea* a = MsgOpenArea(path.c_str(), AreaOpenExisting, type(false));
            if (!a) continue;
            const MsgOps* ops = a->operations;
            const uint32_t high = a->highest_message;
            uint32_t uid = 1;
            if (++tries % 3 == 1) uid = ops->MsgnToUid(a, high);
            if (tries % 3 == 2 && high) uid = ops->MsgnToUid(a, 1 + std::rand() % high);
            const uint32_t n = uid ? ops->UidToMsgn(a, uid, MatchAtOrAbove) : 0;
            MsgHandle* m = n ? ops->OpenMsg(a, OpenReadWrite, static_cast<int32_t>(n)) : nullptr;
            Xmsg h;
            if (m && ops->ReadMsg(m, &h, 0, 0, nullptr, 0, nullptr) >= 0) {
                if (MsgKillOpened(m) == 0) {
                    ++kills;
                    std::string line = std::string(h.to_name) + "|" + h.subject + "\n";
                    (void)!write(out, line.data(), line.size());
                }
            } else if (m) {
                ops->CloseMsg(m);
            }
            ops->CloseArea(a);
        }
        _exit(0);
    }
};

TEST_P(OtherWriter, KillsDuringAMoveWithReplyLoseAndDoubleNothing) {
    setup(
        "Forward {\nNetmail\nNoEchomail\nArea NETMAIL\nTo Mover\nDestArea NET2\nMove\n}\n"
        "Reply {\nArea NETMAIL\nTo Ping\nKill\n}\n");
    for (int i = 0; i < kMessages; ++i) {
        const std::string from = "Sender " + std::to_string(i);
        const std::string subject = "m" + std::to_string(i);
        put("netmail", false,
            header(from.c_str(), addressee(i), subject.c_str(), addr(2, 240, 5), addr(2, 250, 100)),
            "Text " + std::to_string(i) + "\r");
    }
    // NET2 exists before the run, so that the marker is there.
    put("net2", false, header("Nobody", "Nobody", "first", addr(2, 240, 5), addr(2, 250, 100)),
        "x\r");

    int stop[2], out[2];
    ASSERT_EQ(pipe(stop), 0);
    ASSERT_EQ(pipe(out), 0);
    ASSERT_EQ(fcntl(stop[0], F_SETFL, O_NONBLOCK), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(stop[1]);
        close(out[0]);
        writer(stop[0], out[1]);
    }
    close(stop[0]);
    close(out[1]);
    NaloRun r = run_nalo_bounded(dir_.path(), {"-lnalo.log"}, 120);
    close(stop[1]);
    std::string lines;
    char buf[4096];
    for (ssize_t got; (got = read(out[0], buf, sizeof buf)) > 0;) lines.append(buf, size_t(got));
    close(out[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_LT(r.exit_code, 200) << r.out;
    // What the run left, another run finds with nobody else at work.
    NaloRun again = run_nalo_bounded(dir_.path(), {"-lnalo.log"}, 120);
    ASSERT_LT(again.exit_code, 200) << again.out;
    r.out += again.out;

    std::set<std::string> taken;  // "addressee|subject" the other program killed
    for (size_t at = 0, end; (end = lines.find('\n', at)) != std::string::npos; at = end + 1)
        taken.insert(lines.substr(at, end - at));

    std::map<std::string, int> in_source, in_dest, replies;
    std::set<std::string> msgids;
    for (const Stored& s : read_area("netmail", false)) {
        const std::string to = s.header.to_name;
        if (to.rfind("Sender ", 0) == 0) {
            ++replies[to.substr(7)];
            const size_t at = s.ctrl.find("MSGID: ");
            if (at != std::string::npos) {
                const std::string id = s.ctrl.substr(at, s.ctrl.find('\x01', at) - at);
                EXPECT_TRUE(msgids.insert(id).second) << "repeated " << id;
            }
        } else {
            ++in_source[s.header.subject];
        }
    }
    for (const Stored& s : read_area("net2", false)) ++in_dest[s.header.subject];

    int moved = 0, answered = 0;
    SCOPED_TRACE("the run:\n" + r.out + "the other program took:\n" + lines);
    for (int i = 0; i < kMessages; ++i) {
        const std::string subject = "m" + std::to_string(i);
        const bool took = taken.count(std::string(addressee(i)) + "|" + subject) != 0;
        SCOPED_TRACE(subject + (took ? " (killed by the other program)" : ""));
        if (i % 3 == 0) {
            EXPECT_EQ(in_source[subject], 0);
            // Once where the rules put it, unless the other program took it
            // first (it may also have taken it after the copy was made).
            EXPECT_LE(in_dest[subject], 1);
            EXPECT_TRUE(in_dest[subject] == 1 || took);
            moved += in_dest[subject];
        } else if (i % 3 == 1) {
            EXPECT_EQ(in_source[subject], 0);
            EXPECT_LE(replies[std::to_string(i)], 1);
            answered += replies[std::to_string(i)];
        } else {
            EXPECT_EQ(in_source[subject], took ? 0 : 1);
        }
    }
    // The other program took its share, and NALO still did most of the work.
    EXPECT_GT(taken.size(), 0u) << r.out;
    EXPECT_GT(moved, kMessages / 3 - kMostKills) << r.out;
    EXPECT_GT(answered, 0) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Formats, OtherWriter, kAllFormats, format_name);

}  // namespace
