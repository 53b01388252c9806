// The base doctor over JAM bases laid out here from the layout: each damage
// is found and repaired, a pack is held to the layout byte by byte, and a
// failed write or a stop at any write of either loses no message.
#include <fcntl.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <functional>

#include "api_jam.h"
#include "api_jam_testutil.h"
#include "doctor/doctor.h"
#include "msgenv.h"
#include "util/env.h"
#include "util/fd.h"
#include "util/testing_env.h"

namespace {

using namespace jamtest;

class DoctorJam : public JamTest {
  protected:
    // Numbers 3 to 7 (base_msg_num 3): 3 killed, 4 live, 5 killed, 6 live
    // with a long name and many subfields, 7 killed; the killed headers and
    // texts still stand between the live ones.
    void SetUp() override {
        JamTest::SetUp();
        files.jhr = BaseHeader(2, 3, 41);
        const std::string long_name(60, 'L');
        struct M {
            uint32_t number;
            bool killed;
            std::string to, subject, text;
        } ms[] = {{3, true, "Gone", "killed 3", "old text\r"},
                  {4, false, "Sysop", "four", "text of four\r"},
                  {5, true, "Gone", "killed 5", "x\r"},
                  {6, false, long_name, "six", "the sixth text\rsecond line\r"},
                  {7, true, "Gone", "killed 7", "y\r"}};
        for (const M& m : ms) {
            Hdr h;
            h.number = m.number;
            h.attribute = m.killed ? 0x80000000u : 0x01000000u;
            h.date_written = 0x60000000 + m.number;
            h.reply_to = m.number == 6 ? 4 : 0;
            h.subfields = Sub(2, "Sender " + std::to_string(m.number)) + Sub(3, m.to) +
                          Sub(6, m.subject) + Sub(0, "1:2/3") + Sub(2000, "CHRS: LATIN-1 2");
            if (m.number == 6) h.subfields += Sub(2001, "2/3 4") + Sub(2002, "2/3") + Sub(9, "f");
            h.text_len = uint32_t(m.text.size());
            h.text_offset = files.AddText(m.text);
            const uint32_t at = files.AddHeader(h);
            files.jdx += m.killed ? EmptyRecord() : Record(NameCrc(m.to), at);
            if (!m.killed) live.push_back({m.number, at, h, m.text});
        }
        files.jlr = le32(NameCrc("user")) + le32(1) + le32(4) + le32(6);
        files.Write(scratch, "area");
        ASSERT_TRUE(Check().empty()) << Show(Check());
    }

    void Install(const Files& f) const { f.Write(scratch, "area"); }

    // Subject and text of every live number through the library.
    std::vector<std::string> Messages() {
        MsgArea* a = MsgOpenArea(name.c_str(), AreaOpenExisting, TypeJam);
        if (!a) return {"<no open>"};
        std::vector<std::string> out;
        for (uint32_t n = 1; n <= 10; ++n) {
            Read r = Get(a, int32_t(n));
            if (r.ok) out.push_back(std::to_string(n) + " " + r.header.subject + ": " + r.text);
        }
        EXPECT_EQ(a->operations->CloseArea(a), 0);
        return out;
    }

    bool NoBackups() const {
        for (const auto& e : std::filesystem::directory_iterator(scratch.path()))
            if (e.path().filename().string().ends_with(".old")) return false;
        return true;
    }

    struct Live {
        uint32_t number, at;
        Hdr hdr;
        std::string text;
    };
    Files files;
    std::vector<Live> live;  // 4 and 6
    Env* env = Env::Default();
    const std::vector<std::string> all{
        "4 four: text of four\r",
        "6 six: the sixth text\rsecond line\rSEEN-BY: 2/3 4\r\x01PATH: 2/3\r"};
};

TEST_F(DoctorJam, SoundBaseChecksCleanAndRepairWritesNothing) {
    doctor::Report r = doctor::CheckJam(env, name);
    EXPECT_EQ(r.ExitCode(), 0) << Show(r.findings);
    EXPECT_EQ(r.messages, 2u);
    EXPECT_TRUE(r.notes.empty()) << Show(r.notes);
    EXPECT_TRUE(doctor::RepairJam(env, name).done);
    EXPECT_EQ(jhr(), files.jhr);
    EXPECT_EQ(jdx(), files.jdx);
}

TEST_F(DoctorJam, DamageIsFoundAndRepaired) {
    const uint32_t h4 = live[0].at, h6 = live[1].at;
    struct Case {
        const char* what;
        std::function<void(Files&)> damage;
        const char* finding;
        std::vector<std::string> kept;
    } cases[] = {
        {"base header signature", [](Files& f) { f.jhr[1] = 'X'; }, ".jhr at 0: no base header",
         all},
        {"a record pointing at no header", [&](Files& f) { Put32(f.jdx, 8 + 4, h4 + 10); },
         "names no header at", all},
        {"a record naming a deleted header",
         [](Files& f) { Put32(f.jdx, 24 + 4, 1024); },  // 6's record names 3's header
         "names the deleted header at 1024", all},
        {"a header whose number disagrees",
         [&](Files& f) { Put32(f.jhr, h6 + hdr_at::message_number, 9); },
         "holds number 9",
         {all[0], "9 six: the sixth text\rsecond line\rSEEN-BY: 2/3 4\r\x01PATH: 2/3\r"}},
        {"a text beyond the .jdt",
         [&](Files& f) { Put32(f.jhr, h6 + hdr_at::text_len, 5000); },
         "runs past the end of the .jdt",
         {all[0]}},
        {"a subfield longer than the header",
         [&](Files& f) { Put32(f.jhr, h4 + kFixedSize + 4, 4000); },
         "a subfield's length runs past subfield_len",
         {all[1]}},
        {"active_msgs far off", [](Files& f) { Put32(f.jhr, base_at::active_msgs, 9); },
         "active_msgs is 9, the index names 2", all},
        {"a stale name CRC", [](Files& f) { Put32(f.jdx, 8, 0x1234); }, "name_crc 0x00001234", all},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Files f = files;
        c.damage(f);
        Install(f);
        doctor::Report r = doctor::CheckJam(env, name);
        EXPECT_EQ(r.ExitCode(), 1);
        EXPECT_TRUE(std::any_of(r.findings.begin(), r.findings.end(), [&](const std::string& l) {
            return l.find(c.finding) != std::string::npos;
        })) << Show(r.findings);
        doctor::FixResult fix = doctor::RepairJam(env, name);
        ASSERT_TRUE(fix.done) << fix.error;
        EXPECT_EQ(doctor::CheckJam(env, name).ExitCode(), 0)
            << Show(doctor::CheckJam(env, name).findings);
        EXPECT_TRUE(Check().empty()) << Show(Check());
        EXPECT_EQ(Messages(), c.kept);
        EXPECT_EQ(scratch.read("area.jlr"), files.jlr);
        EXPECT_TRUE(NoBackups());
    }
}

// What a change cut short leaves is taken as it stands: a header no record
// names is a finding the repair indexes, unless a later header of its
// number supersedes it (then a note, and the later header decides); a kill
// by the header's bit is a note; a count that differs is a finding. The
// check writes nothing.
TEST_F(DoctorJam, ResidueIsReportedAsItStandsAndRepaired) {
    const uint32_t h4 = live[0].at;
    auto copy_of_4 = [&](Files& f, const std::string& subject, bool killed) {
        Hdr h = live[0].hdr;
        h.attribute = killed ? 0x80000000u : 0x01000000u;
        h.subfields = Sub(2, "Sender 4") + Sub(3, "Sysop") + Sub(6, subject) + Sub(0, "1:2/3") +
                      Sub(2000, "CHRS: LATIN-1 2");
        return f.AddHeader(h);
    };
    struct Case {
        const char* what;
        std::function<void(Files&)> make;
        std::vector<const char*> findings, notes;
        std::vector<std::string> kept;  // after --repair
    } cases[] = {
        {"a header no record names",
         [](Files& f) { f.jdx.replace(8, 8, EmptyRecord()); },
         {"the header of number 4 is not deleted, but no index record names it",
          "active_msgs is 2, the index names 1 messages"},
         {},
         all},
        {"a kill stopped after the header's bit",
         [&](Files& f) { Put32(f.jhr, h4 + hdr_at::attribute, 0x81000000u); },
         {"active_msgs is 2, the index names 1 messages"},
         {"number 4 was killed by its header's bit alone"},
         {all[1]}},
        {"a move stopped before the old header's bit",
         [&](Files& f) { f.jdx.replace(8, 8, Record(NameCrc("Sysop"), copy_of_4(f, "4b", false))); },
         {},
         {"the header of number 4 is not deleted and no record names it, but the later header"},
         {"4 4b: text of four\r", all[1]}},
        {"a later deleted header of the number",
         [&](Files& f) {
             (void)copy_of_4(f, "4b", true);
             f.jdx.replace(8, 8, EmptyRecord());
         },
         {"active_msgs is 2, the index names 1 messages"},
         {"the later header at"},
         {all[1]}},
    };
    auto has = [](const std::vector<std::string>& lines, const char* part) {
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& l) { return l.find(part) != std::string::npos; });
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Files f = files;
        c.make(f);
        Install(f);
        doctor::Report r = doctor::CheckJam(env, name);
        EXPECT_EQ(r.findings.size(), c.findings.size()) << Show(r.findings);
        for (const char* want : c.findings) EXPECT_TRUE(has(r.findings, want)) << Show(r.findings);
        EXPECT_EQ(r.notes.size(), c.notes.size()) << Show(r.notes);
        for (const char* want : c.notes) EXPECT_TRUE(has(r.notes, want)) << Show(r.notes);
        EXPECT_EQ(jhr(), f.jhr);  // read only
        EXPECT_EQ(jdx(), f.jdx);
        doctor::FixResult fix = doctor::RepairJam(env, name);
        ASSERT_TRUE(fix.done) << fix.error;
        if (c.findings.empty()) {
            EXPECT_EQ(jhr(), f.jhr);  // a sound base stays as it is
        }
        EXPECT_EQ(doctor::CheckJam(env, name).findings.size(), 0u);
        EXPECT_EQ(Messages(), c.kept);
    }
}

// Files that claim more than they hold are not read: the check says so, and
// allocates nothing near the size claimed.
TEST_F(DoctorJam, ASparseFileIsNotReadWhole) {
    for (const char* ext : {".jhr", ".jdt", ".jdx"}) {
        SCOPED_TRACE(ext);
        Install(files);
        Fd fd = OpenFile(env, (name + ext).c_str(), O_RDWR);
        ASSERT_TRUE(fd);
        ASSERT_EQ(env->Ftruncate(fd.get(), off_t(1) << 32), 0);
        doctor::Report r = doctor::CheckJam(env, name);
        EXPECT_EQ(r.ExitCode(), 2);
        EXPECT_NE(r.unreadable.find("its size is 4294967296 bytes, but it holds only"),
                  std::string::npos)
            << r.unreadable;
        EXPECT_FALSE(doctor::RepairJam(env, name).done);
    }
}

TEST_F(DoctorJam, PackWritesTheLayoutByteForByte) {
    doctor::FixResult fix = doctor::PackJam(env, name);
    ASSERT_TRUE(fix.done) << fix.error;
    // Base header: base_msg_num the lowest live number (4), active_msgs 2,
    // mod_counter raised, the rest as stored.
    std::string want_jhr = BaseHeader(2, 4, 42);
    std::string want_jdt;
    std::string want_jdx;
    for (const Live& l : live) {
        Hdr h = l.hdr;
        h.text_offset = uint32_t(want_jdt.size());
        want_jdt += l.text;
        const uint32_t at = uint32_t(want_jhr.size());
        want_jhr += h.Bytes();
        if (l.number == 6) want_jdx += EmptyRecord();  // 5 stays empty
        want_jdx += Record(NameCrc(l.number == 4 ? "Sysop" : std::string(60, 'L')), at);
    }
    want_jdx += EmptyRecord();  // 7 stays taken
    EXPECT_EQ(jhr(), want_jhr);
    EXPECT_EQ(jdt(), want_jdt);
    EXPECT_EQ(jdx(), want_jdx);
    EXPECT_EQ(scratch.read("area.jlr"), files.jlr);
    EXPECT_EQ(Messages(), all);
    EXPECT_TRUE(NoBackups());
    // A new message takes the number after the highest ever used.
    MsgArea* a = Open();
    ASSERT_EQ(Put(a, "new", "new\r"), 0);
    EXPECT_EQ(a->highest_message, 8u);
    ASSERT_EQ(a->operations->CloseArea(a), 0);
}

// A kill by the header's bit alone (the layout allows it; another program's,
// counted) leaves its message out of a pack, as every reader leaves it out.
TEST_F(DoctorJam, PackLeavesOutAMessageKilledByItsHeadersBit) {
    Files f = files;
    Put32(f.jhr, live[0].at + hdr_at::attribute, 0x81000000u);
    Put32(f.jhr, base_at::active_msgs, 1);
    Install(f);
    doctor::Report r = doctor::CheckJam(env, name);
    EXPECT_EQ(r.ExitCode(), 0) << Show(r.findings);
    EXPECT_EQ(r.messages, 1u);
    doctor::FixResult fix = doctor::PackJam(env, name);
    ASSERT_TRUE(fix.done) << fix.error;
    EXPECT_EQ(fix.kept, 1u);
    EXPECT_EQ(get_le32(jhr(), base_at::base_msg_num), 6u);
    EXPECT_EQ(jdx().size(), 16u);  // 6, and 7 kept taken
    EXPECT_EQ(Messages(), std::vector<std::string>{all[1]});
    EXPECT_EQ(doctor::CheckJam(env, name).ExitCode(), 0);
}

TEST_F(DoctorJam, PackRefusesADamagedBase) {
    Files f = files;
    Put32(f.jhr, base_at::active_msgs, 7);
    Install(f);
    doctor::FixResult fix = doctor::PackJam(env, name);
    EXPECT_FALSE(fix.done);
    EXPECT_NE(fix.error.find("--repair"), std::string::npos) << fix.error;
    EXPECT_EQ(jhr(), f.jhr);
}

TEST_F(DoctorJam, BaseInUseByAnotherProgramIsRefused) {
    auto refused = [&](const std::string& why) {
        for (auto fix : {doctor::RepairJam(env, name), doctor::PackJam(env, name)}) {
            EXPECT_FALSE(fix.done);
            EXPECT_NE(fix.error.find(why), std::string::npos) << fix.error;
        }
        EXPECT_EQ(jhr(), files.jhr);
        EXPECT_EQ(jdx(), files.jdx);
    };
    Files f = files;
    Put32(f.jhr, base_at::active_msgs, 7);  // so that a repair has work
    files = f;
    Install(f);
    {
        Fd writer = OpenFd((name + ".jdt").c_str(), O_RDWR);
        ASSERT_TRUE(writer.valid());
        refused("open for writing in another program");
    }
    Fd other = OpenFd((name + ".jhr").c_str(), O_RDONLY);
    ASSERT_TRUE(other.valid());
    ASSERT_EQ(Env::Default()->LockRange(other.get(), F_RDLCK, 0, 1), 0);
    auto wait = _JamSetLockWait(std::chrono::milliseconds(1));
    refused("locked by another program");
    _JamSetLockWait(wait);
}

// A failed write or a stop at any write of a repair or a pack leaves the
// old base whole (once the next run put back what a stop cut in half) or
// the finished new one, and the library reads every message.
TEST_F(DoctorJam, FailureOrStopAtAnyWriteLosesNothing) {
    Files damaged = files;
    Put32(damaged.jhr, base_at::active_msgs, 9);
    struct Job {
        const char* what;
        const Files& f;
        std::function<doctor::FixResult(Env*)> run;
    } jobs[] = {
        {"repair", damaged, [&](Env* e) { return doctor::RepairJam(e, name); }},
        {"pack", files, [&](Env* e) { return doctor::PackJam(e, name); }},
    };
    for (const Job& job : jobs) {
        SCOPED_TRACE(job.what);
        Install(job.f);
        StopEnv clean;
        ASSERT_TRUE(job.run(&clean).done);
        const std::string new_jhr = jhr(), new_jdt = jdt(), new_jdx = jdx();
        const uint64_t writes = clean.writes();
        ASSERT_GT(writes, 8u);
        auto old_or_new = [&] {
            const bool old = jhr() == job.f.jhr && jdt() == job.f.jdt && jdx() == job.f.jdx;
            const bool fresh = jhr() == new_jhr && jdt() == new_jdt && jdx() == new_jdx;
            EXPECT_TRUE(old || fresh);
            EXPECT_EQ(scratch.read("area.jlr"), files.jlr);
            EXPECT_EQ(Messages(), all);
            EXPECT_TRUE(NoBackups());
        };
        for (uint64_t k = 1; k <= writes; ++k) {
            SCOPED_TRACE("write " + std::to_string(k));
            Install(job.f);
            FaultEnv fault;
            fault.FailNth(k, EIO);
            doctor::FixResult fix = job.run(&fault);
            if (!fix.done) {
                EXPECT_FALSE(fix.error.empty());
                EXPECT_EQ(jhr(), job.f.jhr);  // a failed run leaves the old base itself
                EXPECT_EQ(jdx(), job.f.jdx);
            }
            (void)doctor::RecoverJamSwap(env, name);
            old_or_new();

            Install(job.f);
            StopEnv stop(nullptr, k - 1);
            (void)job.run(&stop);
            (void)doctor::RecoverJamSwap(env, name);
            old_or_new();
            for (const auto& e : std::filesystem::directory_iterator(scratch.path()))
                if (e.path().filename().string().ends_with(".tmp")) std::filesystem::remove(e);
        }
    }
}

}  // namespace

namespace {

// The program finds a JAM base by its files, and a stop in the middle of a
// swap (the header file without its name) is put back by the next pack.
TEST_F(DoctorJam, ProgramTakesTheBaseByItsFiles) {
    auto run = [](const std::string& args, int* rc) {
        std::string out;
        FILE* p = popen((std::string(NALOFIX_BINARY) + " " + args + " 2>&1").c_str(), "r");
        char buf[512];
        while (p && fgets(buf, sizeof buf, p)) out += buf;
        *rc = p ? WEXITSTATUS(pclose(p)) : -1;
        return out;
    };
    int rc;
    EXPECT_EQ(run(name, &rc), name + ": sound, 2 messages\n");
    EXPECT_EQ(rc, 0);
    std::filesystem::rename(name + ".jhr", name + ".jhr.old");
    std::filesystem::copy_file(name + ".jdx", name + ".jdx.old");
    run(name, &rc);
    EXPECT_EQ(rc, 2);
    EXPECT_NE(run("--pack " + name, &rc).find("put back"), std::string::npos);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(Messages(), all);
    EXPECT_TRUE(NoBackups());
}

}  // namespace
