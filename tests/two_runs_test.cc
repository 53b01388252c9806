// One process that runs nalo_main twice, over two different setups, leaves
// what two processes of the built program leave: the same exit codes,
// console, log, messages and lastread files. Whatever the first run kept in
// the process would show in the second.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "message_areas.h"
#include "scanner/nalo.h"

namespace {

struct AreaDef {
    std::string path;
    bool squish;
    bool echo;
};

struct Message {
    std::size_t area;  // index into RunSetup::areas
    Xmsg header;
    std::string text;
    std::string ctrl;
};

struct RunSetup {
    std::string squish_cfg, rules;
    std::vector<std::string> args;
    std::vector<AreaDef> areas;
    std::vector<Message> messages;  // in the areas before the run
    int exit_code;                  // what the built program ends with
};

uint16_t type_of(const AreaDef& a) {
    return a.squish ? TypeSquish : static_cast<uint16_t>(TypeSdm | (a.echo ? TypeEcho : 0));
}

void prepare(const Scratch& dir, const RunSetup& s) {
    dir.write("squish.cfg", s.squish_cfg);
    dir.write("NALO.cfg", s.rules);
    for (const Message& m : s.messages) {
        const AreaDef& a = s.areas.at(m.area);
        MsgArea* area = MsgOpenArea(dir.file(a.path).c_str(), AreaCreateIfMissing, type_of(a));
        ASSERT_NE(area, nullptr) << a.path;
        MsgHandle* msg = area->operations->OpenMsg(area, OpenCreate, 0);
        ASSERT_NE(msg, nullptr);
        auto len = static_cast<uint32_t>(m.text.size());
        auto ctrl_len = m.ctrl.empty() ? 0 : static_cast<uint32_t>(m.ctrl.size() + 1);
        ASSERT_EQ(area->operations->WriteMsg(msg, 0, &m.header, m.text.data(), len, len, ctrl_len,
                                             ctrl_len ? m.ctrl.c_str() : nullptr),
                  0);
        area->operations->CloseMsg(msg);
        ASSERT_EQ(area->operations->CloseArea(area), 0);
    }
}

// Control information without its MSGID, whose serial number counts from
// the start time.
std::string without_msgid(std::string ctrl) {
    std::size_t at = ctrl.find("\x01MSGID: ");
    if (at != std::string::npos) ctrl.erase(at, ctrl.find('\x01', at + 1) - at);
    return ctrl;
}

std::string hex(const std::string& bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        char b[4];
        std::snprintf(b, sizeof b, "%02x ", c);
        out += b;
    }
    return out;
}

// What a run left in its directory that does not depend on the clock: every
// message of the setup's areas without its dates and MSGID, and the Squish
// lastread files. (The stamp file of a *.MSG area holds the start time.)
std::string leftovers(const Scratch& dir, const RunSetup& s) {
    std::string out;
    for (const AreaDef& a : s.areas) {
        out += "area " + a.path + "\n";
        MsgArea* area = MsgOpenArea(dir.file(a.path).c_str(), AreaOpenExisting, type_of(a));
        if (!area) continue;
        const MsgOps* ops = area->operations;
        for (uint32_t n = 1; n <= area->highest_message; ++n) {
            MsgHandle* m = ops->OpenMsg(area, OpenRead, static_cast<int32_t>(n));
            if (!m) continue;
            uint32_t text_len = ops->GetTextLen(m);
            uint32_t ctrl_len = ops->GetCtrlLen(m);
            if (ctrl_len == 0xFFFFFFFF) ctrl_len = 0;
            std::vector<char> text(text_len + 1), ctrl(ctrl_len + 1);
            Xmsg h;
            int32_t got = ops->ReadMsg(m, &h, 0, text_len, text.data(), ctrl_len, ctrl.data());
            ops->CloseMsg(m);
            out += "  " + std::to_string(n) + ": " + h.from_name + " " + show(h.orig_addr) +
                   " -> " + h.to_name + " " + show(h.dest_addr) + ", " + h.subject + ", attr " +
                   std::to_string(h.attributes) + ", reply_to " + std::to_string(h.reply_to) +
                   "\n    text: " + std::string(text.data(), got >= 0 ? text_len : 0) +
                   "\n    ctrl: " + without_msgid(ctrl.data()) + "\n";
        }
        ops->CloseArea(area);
        if (a.squish) out += "  lastread: " + hex(dir.read(a.path + ".sql")) + "\n";
    }
    return out;
}

// nalo_main in this process, in `dir`.
NaloRun run_here(const std::string& dir, std::vector<std::string> args) {
    std::vector<char*> argv{const_cast<char*>("nalo")};
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    char home[4096];
    if (!::getcwd(home, sizeof home) || ::chdir(dir.c_str()) != 0) return {};
    NaloRun run;
    testing::internal::CaptureStdout();
    run.exit_code = nalo_main(static_cast<int>(argv.size() - 1), argv.data());
    run.out = testing::internal::GetCapturedStdout();
    if (::chdir(home) != 0) ADD_FAILURE() << "cannot return to " << home;
    return run;
}

// *.MSG areas, a Sysop with an address, a quieter log and a rescan; then
// Squish areas, a Sysop without one (his address parts would be kept from
// an earlier Sysop line), more own addresses and another primary netmail
// area (the first NetArea read wins), and the default log level.
const RunSetup kFirst{
    "Address 1:100/1\nNetArea NETA neta\nEchoArea ECHO.A echoa\nEchoArea KEEP.A keepa\n",
    "Sysop Ann Admin 1:100/1\n"
    "Notify {\nNetmail\nNoEchomail\nTo Ann Admin\n}\n"
    "Forward {\nArea ECHO.A\nDestArea KEEP.A\n}\n",
    {"-lnalo.log", "-v3", "-r"},
    {{"neta", false, false}, {"echoa", false, true}, {"keepa", false, true}},
    {{0, header("Joe", "Ann Admin", "Hi Ann", addr(1, 100, 7), addr(1, 100, 1)), "Hello Ann.\r",
      "\x01MSGID: 1:100/7 1"},
     {1, header("Eve", "All", "Echo news", addr(1, 100, 8), {}),
      "News.\r * Origin: Eve (1:100/8)\r", ""}},
    1 | 16,
};

const RunSetup kSecond{
    "Address 2:250/100 2:240/1\nNetArea NETB netb -$\nEchoArea ECHO.B echob -$\n"
    "EchoArea COPY.B copyb -$\n",
    "Sysop Bob Boss\n"
    "Kill {\nSubj *spam*\n}\n"
    "Notify {\nNetmail\nNoEchomail\nTo Bob*\n}\n"
    "Forward {\nArea ECHO.B\nDestArea COPY.B\n}\n",
    {"-lnalo.log"},
    {{"netb", true, false}, {"echob", true, true}, {"copyb", true, true}},
    {{0, header("Sue", "Bob Boss", "For Bob", addr(2, 240, 5), addr(2, 250, 100)), "Hi Bob.\r", ""},
     {1, header("Spammer", "All", "cheap spam", addr(2, 240, 6), {}), "Buy.\r", ""},
     {1, header("Tim", "All", "Echo talk", addr(2, 240, 9), {}),
      "Talk.\r * Origin: Tim (2:240/9)\r", ""}},
    1 | 2 | 16,
};

TEST(TwoRunsInOneProcess, EachLeavesWhatAFreshProcessLeaves) {
    ::unsetenv("SQUISHCFG");
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    const RunSetup* setups[] = {&kFirst, &kSecond};
    Scratch here[2], fresh[2];
    for (int i = 0; i < 2; ++i) {
        prepare(here[i], *setups[i]);
        prepare(fresh[i], *setups[i]);
    }
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i == 0 ? "first run" : "second run");
        const RunSetup& s = *setups[i];
        NaloRun mine = run_here(here[i].path(), s.args);
        NaloRun theirs = run_nalo(fresh[i].path(), s.args);
        EXPECT_EQ(theirs.exit_code, s.exit_code) << theirs.out;
        EXPECT_EQ(mine.exit_code, theirs.exit_code);
        EXPECT_EQ(mine.out, theirs.out);
        EXPECT_EQ(here[i].read("nalo.log"), fresh[i].read("nalo.log"));
        MsgApiSettings api;
        api.default_zone = 2;
        EXPECT_EQ(MsgOpenApi(&api), 0);
        EXPECT_EQ(leftovers(here[i], s), leftovers(fresh[i], s));
    }
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::signal(sig, SIG_DFL);
}

}  // namespace
