// The order of writes: a representative run of library calls on a Squish
// base, a JAM base and a *.MSG area is stopped after every single change of a file
// (the process ends there, as with kill -9), and made to fail at every single
// change (disk full). After a stop the files hold at most the residue of the
// one interrupted change, every message that was whole before it is whole
// and readable, and one more normal write completes the residue, after which
// the files pass the strict layout check. A JAM base is completed by no
// one but the base doctor: reading it after a stop writes nothing, and the
// write after it leaves the residue as it was. After a failure the files
// pass the strict check at once and the next write succeeds.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <filesystem>

#include "api_sdm.h"
#include "api_sq.h"
#include "msgapi_internal.h"
#include "msgenv.h"
#include "testsupport/layout_check.h"
#include "testsupport/scratch.h"
#include "util/env.h"
#include "util/fd.h"

namespace {

struct Message {
    std::string subject;
    std::string text;
    friend bool operator==(const Message&, const Message&) = default;
};
using Model = std::vector<Message>;

std::ostream& operator<<(std::ostream& os, const Model& m) {
    os << "{";
    for (const Message& x : m) os << " " << x.subject << "(" << x.text.size() << ")";
    return os << " }";
}

// Texts are this many times their size in the runs: the runs that cut
// writes at page boundaries make their files span many pages.
size_t text_scale = 1;

std::string TextOf(const std::string& subject, size_t size) {
    size *= text_scale;
    std::string t;
    while (t.size() < size) t += subject + " line " + std::to_string(t.size()) + "\r";
    t.resize(size);
    return t;
}

// One step of the run: a call (or a few) of the library, and the messages the
// area holds after it. A step whose message is written in parts may also be
// found in between.
struct Step {
    std::string what;
    std::function<bool()> run;
    Model after;
    std::vector<Model> between = {};
};

// Counts the changes of files; stops the process before change `stop_at`
// (the ones before it are done), or fails change `fail_at` with ENOSPC.
long changes = 0;
long stop_at = -1;
long fail_at = -1;
int CountChange() {
    ++changes;
    if (changes == stop_at) ::_exit(0);
    return changes == fail_at ? ENOSPC : 0;
}

// The library's file changes pass this hook when it is set: every operation
// that can change what is on disk asks it first, and fails with the errno it
// answers (0: go ahead).
int (*fd_change_hook)() = nullptr;

// Writes across a page boundary: a stop inside one (a kill) leaves its bytes
// before the first boundary written and the rest not. `crossing` collects
// the numbers of such changes while counting; with `cut_writes`, the stop at
// such a change writes that first part before the process ends.
constexpr off_t kPage = 4096;
std::vector<long> crossing;
bool cut_writes = false;

// The bytes of the write before its first page boundary, when it crosses one
// and the process is to stop inside it; else 0.
size_t CutLength(off_t offset, size_t count) {
    const off_t boundary = (offset / kPage + 1) * kPage;
    if (offset + off_t(count) <= boundary || fd_change_hook != CountChange) return 0;
    if (stop_at < 0) crossing.push_back(changes + 1);
    return cut_writes && changes + 1 == stop_at ? size_t(boundary - offset) : 0;
}


class HookEnv : public EnvWrapper {
  public:
    HookEnv() : EnvWrapper(nullptr) {}
    int Open(const char* path, int flags, mode_t mode) override {
        if (OpenChangesDisk(flags) && Refused()) return -1;
        return base()->Open(path, flags, mode);
    }
    ssize_t Write(int fd, const void* buf, size_t count) override {
        return Refused() ? -1 : base()->Write(fd, buf, count);
    }
    ssize_t Pwrite(int fd, const void* buf, size_t count, off_t offset) override {
        if (size_t cut = CutLength(offset, count)) {
            (void)base()->Pwrite(fd, buf, cut, offset);
            ::_exit(0);
        }
        return Refused() ? -1 : base()->Pwrite(fd, buf, count, offset);
    }
    ssize_t Pwritev(int fd, const iovec* iov, int iovcnt, off_t offset) override {
        size_t count = 0;
        for (int i = 0; i < iovcnt; ++i) count += iov[i].iov_len;
        if (size_t cut = CutLength(offset, count)) {
            std::string first;
            for (int i = 0; i < iovcnt && first.size() < cut; ++i)
                first.append(static_cast<const char*>(iov[i].iov_base), iov[i].iov_len);
            (void)base()->Pwrite(fd, first.data(), cut, offset);
            ::_exit(0);
        }
        return Refused() ? -1 : base()->Pwritev(fd, iov, iovcnt, offset);
    }
    int Ftruncate(int fd, off_t length) override {
        return Refused() ? -1 : base()->Ftruncate(fd, length);
    }
    int Rename(const char* from, const char* to) override {
        return Refused() ? -1 : base()->Rename(from, to);
    }
    int RenameNoReplace(const char* from, const char* to) override {
        return Refused() ? -1 : base()->RenameNoReplace(from, to);
    }
    int Link(const char* from, const char* to) override {
        return Refused() ? -1 : base()->Link(from, to);
    }
    int Unlink(const char* path) override { return Refused() ? -1 : base()->Unlink(path); }
    int Mkdir(const char* path, mode_t mode) override {
        return Refused() ? -1 : base()->Mkdir(path, mode);
    }
    int Fchmod(int fd, mode_t mode) override { return Refused() ? -1 : base()->Fchmod(fd, mode); }

  private:
    static int Refused() {
        if (!fd_change_hook) return 0;
        int err = fd_change_hook();
        if (err != 0) errno = err;
        return err;
    }
};

HookEnv hook_env;

// A run of steps over one area, with the checks of its format.
class Run {
  public:
    virtual ~Run() = default;
    virtual std::vector<Step> Steps() = 0;
    virtual std::vector<std::string> Check(layout::Mode mode) = 0;
    // The messages that can be read, in number order; false when the area
    // cannot be opened.
    virtual bool Read(Model* out) = 0;
    // One more normal write: a new message.
    virtual bool WriteOne(const Message& m) = 0;
    virtual void Release() = 0;
    // Whether the library completes the residue of a stop; when not, the
    // bytes of the area's files, to see that reading writes nothing.
    virtual bool Completes() const { return true; }
    virtual std::string Files() { return ""; }
};

std::string Show(const std::vector<std::string>& findings) {
    std::string s;
    for (const std::string& f : findings) s += "\n  " + f;
    return s;
}

// The changes each step makes, counted on a run without stops: the step that
// change n belongs to.
struct Plan {
    std::vector<Step> steps;
    std::vector<long> ends;  // changes made once step i is done
};

Plan Count(Run& run) {
    Plan plan{run.Steps(), {}};
    changes = 0;
    stop_at = fail_at = -1;
    crossing.clear();
    fd_change_hook = CountChange;
    for (Step& s : plan.steps) {
        EXPECT_TRUE(s.run()) << s.what;
        plan.ends.push_back(changes);
    }
    fd_change_hook = nullptr;
    run.Release();
    return plan;
}

size_t StepOf(const Plan& plan, long change) {
    size_t s = 0;
    while (s < plan.ends.size() && plan.ends[s] < change) ++s;
    return s;
}

// A message whose text write a stop cut inside reads as the message the
// step writes with its text cut short: the bytes up to the cut, then the
// zeros its frame was first filled with. Such a message counts as the one
// written (it was whole in no earlier state either).
Model Uncut(Model seen, const Step& step) {
    for (Message& m : seen)
        for (const Message& a : step.after) {
            if (m.subject != a.subject || m.text.size() != a.text.size() || m.text == a.text)
                continue;
            size_t k = 0;
            while (m.text[k] == a.text[k]) ++k;
            if (m.text.find_first_not_of('\0', k) == std::string::npos) m = a;
        }
    return seen;
}

// Every message of `before` but the one the step changes is among `seen`, in
// its order, and `seen` holds nothing that is neither before nor after.
void ExpectWholeMessages(const Model& before, const Step& step, const Model& seen) {
    const Model& after = step.after;
    size_t kept = 0, lost = 0;
    auto it = seen.begin();
    for (const Message& m : before) {
        auto found = std::find(it, seen.end(), m);
        if (found == seen.end()) {
            ++lost;
        } else {
            ++kept;
            it = found + 1;
        }
    }
    EXPECT_LE(lost, 1u) << "before " << before << " seen " << seen;
    auto known = [&](const Message& m) {
        if (std::count(before.begin(), before.end(), m) ||
            std::count(after.begin(), after.end(), m))
            return true;
        for (const Model& b : step.between)
            if (std::count(b.begin(), b.end(), m)) return true;
        return false;
    };
    for (const Message& m : seen)
        EXPECT_TRUE(known(m)) << m.subject << " is neither before nor after; seen " << seen;
}

const Message kExtra{"extra", TextOf("extra", 150)};

// The area after a stop or a failure in step `s`: one more write, then the
// strict check, and the messages of one of the step's outcomes.
void ExpectCompletedByOneWrite(Run& run, const Plan& plan, size_t s, bool cut = false) {
    Model before = s ? plan.steps[s - 1].after : Model{};
    const Step& step = plan.steps[s];
    ASSERT_TRUE(run.WriteOne(kExtra));
    std::vector<std::string> findings =
        run.Check(run.Completes() ? layout::Mode::Strict : layout::Mode::AfterStop);
    EXPECT_TRUE(findings.empty()) << Show(findings);
    Model seen;
    ASSERT_TRUE(run.Read(&seen));
    if (cut) seen = Uncut(seen, step);
    std::vector<Model> outcomes = step.between;
    outcomes.push_back(before);
    outcomes.push_back(step.after);
    bool matched = false;
    for (Model m : outcomes) {
        m.push_back(kExtra);
        matched = matched || m == seen;
    }
    EXPECT_TRUE(matched) << "seen " << seen << " before " << before << " after " << step.after;
    run.Release();
}

// Stops a child process before change n for every n, and checks the files
// the stopped child left. Counts the stops, and those that left residue the
// strict check finds. `cut`: only the writes across a page boundary, each
// stopped inside, with its first part written.
template <typename R>
void StopAtEveryChange(bool locked, int* stops, int* residues, bool cut = false) {
    Plan plan;
    {
        R counting(locked);
        plan = Count(counting);
    }
    long total = plan.ends.back();
    ASSERT_GT(total, 0);
    std::vector<long> at;
    for (long n = 1; n <= total; ++n) at.push_back(n);
    if (cut) at = crossing;
    ASSERT_FALSE(at.empty());
    for (long n : at) {
        size_t s = StepOf(plan, n);
        SCOPED_TRACE(testing::Message() << (cut ? "cut inside" : "stopped before") << " change "
                                        << n << " of " << total << ", in step "
                                        << plan.steps[s].what);
        R run(locked);
        std::vector<Step> steps = run.Steps();
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            changes = 0;
            stop_at = n;
            cut_writes = cut;
            fd_change_hook = CountChange;
            for (Step& step : steps) step.run();
            ::_exit(1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
        ++*stops;

        std::vector<std::string> findings = run.Check(layout::Mode::AfterStop);
        if (!run.Check(layout::Mode::Strict).empty()) ++*residues;
        EXPECT_TRUE(findings.empty()) << Show(findings);
        Model before = s ? plan.steps[s - 1].after : Model{};
        Model seen;
        const std::string files = run.Files();
        if (run.Read(&seen))
            ExpectWholeMessages(before, plan.steps[s], cut ? Uncut(seen, plan.steps[s]) : seen);
        else
            EXPECT_EQ(s, 0u) << "the area cannot be opened";
        if (!run.Completes()) {
            run.Release();
            EXPECT_TRUE(run.Files() == files) << "reading after the stop wrote";
        }
        ExpectCompletedByOneWrite(run, plan, s, cut);
        if (::testing::Test::HasFailure()) return;
    }
}

// Fails change n with ENOSPC for every n; the step that fails may report the
// failure or have completed its change.
template <typename R>
void FailEveryChange(bool locked, int* failures) {
    Plan plan;
    {
        R counting(locked);
        plan = Count(counting);
    }
    long total = plan.ends.back();
    for (long n = 1; n <= total; ++n) {
        size_t s = StepOf(plan, n);
        SCOPED_TRACE(testing::Message() << "change " << n << " of " << total << " failed, in step "
                                        << plan.steps[s].what);
        R run(locked);
        std::vector<Step> steps = run.Steps();
        changes = 0;
        fail_at = n;
        fd_change_hook = CountChange;
        for (size_t k = 0; k <= s; ++k) steps[k].run();
        fd_change_hook = nullptr;
        ++*failures;
        std::vector<std::string> findings = run.Check(layout::Mode::Strict);
        EXPECT_TRUE(findings.empty()) << Show(findings);
        ExpectCompletedByOneWrite(run, plan, s);
        if (::testing::Test::HasFailure()) return;
    }
}

// ---------------------------------------------------------------------------
// Squish and JAM bases

// What the runs over a base share: the area, opened by its path without an
// extension, and its messages written and read by number.
class BaseRun : public Run {
  public:
    BaseRun(bool locked, uint16_t type) : locked_(locked), type_(type) {}
    ~BaseRun() override { Release(); }

    bool Read(Model* out) override {
        out->clear();
        if (!area_ && !Open(AreaOpenExisting)) return false;
        for (uint32_t n = 1; n <= area_->highest_message; ++n) {
            MsgHandle* m = Ops()->OpenMsg(area_, OpenRead, int32_t(n));
            if (!m) continue;
            Xmsg x;
            std::string text(Ops()->GetTextLen(m), '\0');
            int32_t got = Ops()->ReadMsg(m, &x, 0, uint32_t(text.size()), text.data(), 0, nullptr);
            Ops()->CloseMsg(m);
            if (got == int32_t(text.size())) out->push_back({x.subject, text});
        }
        return true;
    }

    void Release() override {
        if (area_) area_->operations->CloseArea(area_);
        area_ = nullptr;
    }

  protected:
    const MsgOps* Ops() const { return area_->operations; }

    bool Open(uint16_t mode) {
        area_ = MsgOpenArea(base_.c_str(), mode, type_);
        if (!area_) return false;
        return !locked_ || Ops()->Lock(area_) == 0;
    }

    bool Close() {
        bool ok = Ops()->CloseArea(area_) == 0;
        area_ = nullptr;
        return ok;
    }

    // A new message, or a replacement of `number`; written in two parts when
    // `first` is given.
    bool Put(const Message& m, uint32_t first = 0, int32_t number = 0) {
        MsgHandle* h = Ops()->OpenMsg(area_, OpenCreate, number);
        if (!h) return false;
        Xmsg x;
        std::strcpy(x.to_name, "Sysop");
        std::strcpy(x.subject, m.subject.c_str());
        uint32_t size = uint32_t(m.text.size());
        uint32_t part = first ? first : size;
        bool ok = Ops()->WriteMsg(h, 0, &x, m.text.data(), part, size, 0, nullptr) == 0;
        if (ok && first)
            ok = Ops()->WriteMsg(h, 1, nullptr, m.text.data() + part, size - part, 0, 0, nullptr) ==
                 0;
        return Ops()->CloseMsg(h) == 0 && ok;
    }

    // The Read bit set, and the subject when one is given.
    bool Rewrite(int32_t n, const char* subject) {
        MsgHandle* h = Ops()->OpenMsg(area_, OpenReadWrite, n);
        if (!h) return false;
        Xmsg x;
        bool ok = Ops()->ReadMsg(h, &x, 0, 0, nullptr, 0, nullptr) >= 0;
        if (subject) std::strcpy(x.subject, subject);
        x.attributes |= AttrRead;
        ok = ok && Ops()->WriteMsg(h, 0, &x, nullptr, 0, 0, 0, nullptr) == 0;
        return Ops()->CloseMsg(h) == 0 && ok;
    }

    bool locked_;
    uint16_t type_;
    Scratch scratch_;
    std::string base_ = scratch_.file("area");
    MsgArea* area_ = nullptr;
};

class SquishRun : public BaseRun {
  public:
    explicit SquishRun(bool locked) : BaseRun(locked, TypeSquish) {}

    std::vector<Step> Steps() override {
        Message m1{"m1", TextOf("m1", 300)}, m2{"m2", TextOf("m2", 300)};
        Message m3{"m3", TextOf("m3", 400)}, m4{"m4", TextOf("m4", 300)};
        Message m3r{"m3r", m3.text}, m5{"m5", TextOf("m5", 120)}, m6{"m6", TextOf("m6", 800)};
        Message m5r{"m5r", TextOf("m5r", 200)}, m6r{"m6r", TextOf("m6r", 2000)};
        Message m7{"m7", TextOf("m7", 50)};
        Message m3part{"m3", m3.text.substr(0, 100) + std::string(m3.text.size() - 100, '\0')};
        return {
            {"create", [this] { return Open(AreaCreateIfMissing); }, {}},
            {"write m1", [=, this] { return Put(m1); }, {m1}},
            {"write m2", [=, this] { return Put(m2); }, {m1, m2}},
            {"write m3 in two parts",
             [=, this] { return Put(m3, 100); },
             {m1, m2, m3},
             {{m1, m2, m3part}}},
            {"write m4", [=, this] { return Put(m4); }, {m1, m2, m3, m4}},
            {"kill m2", [this] { return Ops()->KillMsg(area_, 2) == 0; }, {m1, m3, m4}},
            {"rewrite the header of m3", [this] { return Rewrite(2, "m3r"); }, {m1, m3r, m4}},
            {"write m5 into the freed frame", [=, this] { return Put(m5); }, {m1, m3r, m4, m5}},
            {"kill m1, the first", [this] { return Ops()->KillMsg(area_, 1) == 0; }, {m3r, m4, m5}},
            {"kill m3r", [this] { return Ops()->KillMsg(area_, 1) == 0; }, {m4, m5}},
            {"kill m4", [this] { return Ops()->KillMsg(area_, 1) == 0; }, {m5}},
            {"write m6 into joined free frames", [=, this] { return Put(m6); }, {m5, m6}},
            {"replace m5 from the free chain", [=, this] { return Put(m5r, 0, 1); }, {m5r, m6}},
            {"replace m6 at the end", [=, this] { return Put(m6r, 0, 2); }, {m5r, m6r}},
            {"set the high-water mark",
             [this] { return Ops()->SetHighWater(area_, 2) == 0; },
             {m5r, m6r}},
            {"write m7 over the limit",
             [=, this] {
                 SquishSetMaxMsg(area_, 2, 0, 0xFFFF);
                 return Put(m7);
             },
             {m6r, m7},
             {{m6r}}},
            {"close", [this] { return Close(); }, {m6r, m7}},
        };
    }

    std::vector<std::string> Check(layout::Mode mode) override {
        return layout::CheckSquish(base_, mode);
    }

    // Without a message limit, which would purge.
    bool WriteOne(const Message& m) override {
        if (!area_ && !Open(AreaCreateIfMissing)) return false;
        SquishSetMaxMsg(area_, 0, 0, 0xFFFF);
        return Put(m);
    }
};

class JamRun : public BaseRun {
  public:
    explicit JamRun(bool locked) : BaseRun(locked, TypeJam | TypeEcho) {}

    std::vector<Step> Steps() override {
        Message m1{"m1", TextOf("m1", 300)}, m2{"m2", TextOf("m2", 300)};
        Message m3{"m3", TextOf("m3", 400)}, m4{"m4", TextOf("m4", 300)};
        Message m3r{"m3r", m3.text}, m5{"m5", TextOf("m5", 120)};
        Message m5r{"m5r", TextOf("m5r", 200)};
        Message m6{"m6", TextOf("m6", 100) + "\rSEEN-BY: 250/1 2\r\x01PATH: 250/1\r"};
        return {
            {"create", [this] { return Open(AreaCreateIfMissing); }, {}},
            {"write m1", [=, this] { return Put(m1); }, {m1}},
            {"write m2", [=, this] { return Put(m2); }, {m1, m2}},
            {"write m3 in two parts", [=, this] { return Put(m3, 100); }, {m1, m2, m3}},
            {"write m4", [=, this] { return Put(m4); }, {m1, m2, m3, m4}},
            {"kill m2", [this] { return Ops()->KillMsg(area_, 2) == 0; }, {m1, m3, m4}},
            {"mark m3 received", [this] { return Rewrite(3, nullptr); }, {m1, m3, m4}},
            {"rewrite the header of m3 larger",
             [this] { return Rewrite(3, "m3r"); },
             {m1, m3r, m4}},
            {"write m5", [=, this] { return Put(m5); }, {m1, m3r, m4, m5}},
            {"kill m1, the first", [this] { return Ops()->KillMsg(area_, 1) == 0; }, {m3r, m4, m5}},
            {"replace m5", [=, this] { return Put(m5r, 0, 5); }, {m3r, m4, m5r}},
            {"set the high-water mark",
             [this] { return Ops()->SetHighWater(area_, 4) == 0; },
             {m3r, m4, m5r}},
            {"write m6 with SEEN-BY and PATH", [=, this] { return Put(m6); }, {m3r, m4, m5r, m6}},
            {"close", [this] { return Close(); }, {m3r, m4, m5r, m6}},
        };
    }

    std::vector<std::string> Check(layout::Mode mode) override {
        return layout::CheckJam(base_, mode);
    }

    bool Completes() const override { return false; }
    std::string Files() override {
        std::string all;
        for (const char* ext : {".jhr", ".jdt", ".jdx"}) {
            const std::string path = base_ + ext;
            all += std::filesystem::exists(path) ? read_file(path) : "(none)";
            all += '|';
        }
        return all;
    }

    bool WriteOne(const Message& m) override {
        if (!area_ && !Open(AreaCreateIfMissing)) return false;
        return Put(m);
    }
};

// ---------------------------------------------------------------------------
// *.MSG

class SdmRun : public Run {
  public:
    explicit SdmRun(bool) {}
    ~SdmRun() override { Release(); }

    std::vector<Step> Steps() override {
        Message m1{"m1", TextOf("m1", 300)}, m2{"m2", TextOf("m2", 300)};
        Message m3{"m3", TextOf("m3", 200)}, m1r{"m1r", m1.text}, m4{"m4", TextOf("m4", 100)};
        Message m3r{"m3r", TextOf("m3r", 250)};
        return {
            {"create", [this] { return Open(); }, {}},
            {"write m1", [=, this] { return Put(m1, 0, true); }, {m1}},
            {"write m2 in two parts", [=, this] { return Put(m2, 0, true, 50); }, {m1, m2}},
            {"write m3 named at close", [=, this] { return Put(m3, 0, false); }, {m1, m2, m3}},
            {"kill m2", [this] { return Ops()->KillMsg(area_, 3) == 0; }, {m1, m3}},
            {"rewrite the header of m1", [this] { return Rewrite(2, "m1r"); }, {m1r, m3}},
            {"close with a new high-water mark",
             [this] {
                 bool ok = Ops()->SetHighWater(area_, 4) == 0;
                 return Close() && ok;
             },
             {m1r, m3}},
            {"open again and write m4",
             [=, this] { return Open() && Put(m4, 0, true); },
             {m1r, m3, m4}},
            {"replace m3", [=, this] { return Put(m3r, 4, true); }, {m1r, m3r, m4}},
            {"close", [this] { return Close(); }, {m1r, m3r, m4}},
        };
    }

    std::vector<std::string> Check(layout::Mode mode) override {
        return layout::CheckSdm(dir_, mode);
    }

    bool Read(Model* out) override {
        out->clear();
        if (!area_ && !Open()) return false;
        for (uint32_t n : static_cast<SdmAreaData&>(*area_->format_data).numbers) {
            MsgHandle* m = Ops()->OpenMsg(area_, OpenRead, int32_t(n));
            if (!m) continue;
            Xmsg x;
            std::string text(Ops()->GetTextLen(m), '\0');
            int32_t got = Ops()->ReadMsg(m, &x, 0, uint32_t(text.size()), text.data(), 0, nullptr);
            Ops()->CloseMsg(m);
            if (std::strcmp(x.from_name, hwm_from) == 0) continue;
            if (got == int32_t(text.size())) out->push_back({x.subject, text});
        }
        return true;
    }

    bool WriteOne(const Message& m) override {
        if (!area_ && !Open()) return false;
        return Put(m, 0, true);
    }

    void Release() override {
        if (area_) area_->operations->CloseArea(area_);
        area_ = nullptr;
    }

  private:
    const MsgOps* Ops() const { return area_->operations; }

    bool Open() {
        area_ = MsgOpenArea(dir_.c_str(), AreaCreateIfMissing, TypeSdm | TypeEcho);
        return area_ != nullptr;
    }

    bool Close() {
        bool ok = Ops()->CloseArea(area_) == 0;
        area_ = nullptr;
        return ok;
    }

    // A new message, or a replacement of `number`; its length declared when
    // `declared`, and written in two parts when `first` is given.
    bool Put(const Message& m, int32_t number, bool declared, uint32_t first = 0) {
        MsgHandle* h = Ops()->OpenMsg(area_, OpenCreate, number);
        if (!h) return false;
        Xmsg x;
        std::strcpy(x.to_name, "Sysop");
        std::strcpy(x.subject, m.subject.c_str());
        uint32_t size = uint32_t(m.text.size());
        uint32_t part = first ? first : size;
        bool ok =
            Ops()->WriteMsg(h, 0, &x, m.text.data(), part, declared ? size : 0, 0, nullptr) == 0;
        if (ok && first)
            ok = Ops()->WriteMsg(h, 1, nullptr, m.text.data() + part, size - part, 0, 0, nullptr) ==
                 0;
        return Ops()->CloseMsg(h) == 0 && ok;
    }

    bool Rewrite(int32_t n, const char* subject) {
        MsgHandle* h = Ops()->OpenMsg(area_, OpenReadWrite, n);
        if (!h) return false;
        Xmsg x;
        bool ok = Ops()->ReadMsg(h, &x, 0, 0, nullptr, 0, nullptr) >= 0;
        std::strcpy(x.subject, subject);
        x.attributes |= AttrRead;
        ok = ok && Ops()->WriteMsg(h, 0, &x, nullptr, 0, 0, 0, nullptr) == 0;
        return Ops()->CloseMsg(h) == 0 && ok;
    }

    Scratch scratch_;
    std::string dir_ = scratch_.file("area");
    MsgArea* area_ = nullptr;
};

class WriteOrder : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        MsgApiSettings settings{0, 0, 0};
        EXPECT_EQ(MsgOpenApi(&settings), 0);
        MsgSetEnv(&hook_env);
    }
    void TearDown() override {
        fd_change_hook = nullptr;
        MsgSetEnv(nullptr);
    }
};

class WriteOrderSdm : public ::testing::Test {
  protected:
    void SetUp() override {
        MsgApiSettings settings{0, 0, 0};
        EXPECT_EQ(MsgOpenApi(&settings), 0);
        MsgSetEnv(&hook_env);
    }
    void TearDown() override {
        fd_change_hook = nullptr;
        MsgSetEnv(nullptr);
    }
};

TEST_P(WriteOrder, SquishStoppedAfterEveryChange) {
    int stops = 0, residues = 0;
    StopAtEveryChange<SquishRun>(GetParam(), &stops, &residues);
    std::printf("[ stops    ] %d, %d of them left residue\n", stops, residues);
}

// A run with texts twelve times as long, stopped inside each write that
// crosses a page boundary (a kill ends a write between pages).
template <typename R>
void CutInsideEveryWriteAcrossPages(bool locked) {
    int stops = 0, residues = 0;
    text_scale = 12;
    StopAtEveryChange<R>(locked, &stops, &residues, true);
    text_scale = 1;
    std::printf("[ cuts     ] %d, %d of them left residue\n", stops, residues);
}

TEST_P(WriteOrder, SquishCutInsideEveryWriteAcrossPages) {
    CutInsideEveryWriteAcrossPages<SquishRun>(GetParam());
}

TEST_P(WriteOrder, SquishFailingAtEveryChange) {
    int failures = 0;
    FailEveryChange<SquishRun>(GetParam(), &failures);
    std::printf("[ failures ] %d\n", failures);
}

TEST_F(WriteOrderSdm, StoppedAfterEveryChange) {
    int stops = 0, residues = 0;
    StopAtEveryChange<SdmRun>(false, &stops, &residues);
    std::printf("[ stops    ] %d, %d of them left residue\n", stops, residues);
}

TEST_F(WriteOrderSdm, FailingAtEveryChange) {
    int failures = 0;
    FailEveryChange<SdmRun>(false, &failures);
    std::printf("[ failures ] %d\n", failures);
}

TEST_P(WriteOrder, JamStoppedAfterEveryChange) {
    int stops = 0, residues = 0;
    StopAtEveryChange<JamRun>(GetParam(), &stops, &residues);
    std::printf("[ stops    ] %d, %d of them left residue\n", stops, residues);
}

TEST_P(WriteOrder, JamCutInsideEveryWriteAcrossPages) {
    CutInsideEveryWriteAcrossPages<JamRun>(GetParam());
}

TEST_P(WriteOrder, JamFailingAtEveryChange) {
    int failures = 0;
    FailEveryChange<JamRun>(GetParam(), &failures);
    std::printf("[ failures ] %d\n", failures);
}

// ---------------------------------------------------------------------------
// A write cut at a page boundary

// The process is killed inside the write to the index file that crosses
// byte `cut_at`: what lies before that boundary is written, the rest not (a
// kill stops a write between pages).
class CutIndexWriteEnv : public EnvWrapper {
  public:
    explicit CutIndexWriteEnv(off_t cut_at) : EnvWrapper(nullptr), cut_at_(cut_at) {}
    int Open(const char* path, int flags, mode_t mode) override {
        const int fd = base()->Open(path, flags, mode);
        const std::string name = path;
        if (fd >= 0 && name.size() > 4 && name.compare(name.size() - 4, 4, ".sqi") == 0)
            index_fd_ = fd;
        return fd;
    }
    ssize_t Pwrite(int fd, const void* buf, size_t count, off_t offset) override {
        if (fd == index_fd_ && offset < cut_at_ && offset + off_t(count) > cut_at_) {
            (void)base()->Pwrite(fd, buf, size_t(cut_at_ - offset), offset);
            ::_exit(0);
        }
        return base()->Pwrite(fd, buf, count, offset);
    }

  private:
    off_t cut_at_;
    int index_fd_ = -1;
};

// The subjects of the messages of a Squish base, in number order (opening it
// completes what a stop left); empty when it cannot be opened.
std::vector<std::string> Subjects(const std::string& base) {
    std::vector<std::string> out;
    MsgArea* a = MsgOpenArea(base.c_str(), AreaOpenExisting, TypeSquish);
    if (!a) return out;
    for (uint32_t n = 1; n <= a->highest_message; ++n) {
        MsgHandle* m = a->operations->OpenMsg(a, OpenRead, int32_t(n));
        if (!m) continue;
        Xmsg x;
        if (a->operations->ReadMsg(m, &x, 0, 0, nullptr, 0, nullptr) >= 0) out.push_back(x.subject);
        a->operations->CloseMsg(m);
    }
    a->operations->CloseArea(a);
    return out;
}

// In the child: runs `step` on the base through an Env that kills the
// process inside the index write that crosses `cut_at`. True when the
// child was killed there.
bool RunCutAt(const std::string& base, off_t cut_at, const std::function<void(MsgArea*)>& step) {
    pid_t pid = ::fork();
    if (pid == 0) {
        CutIndexWriteEnv env(cut_at);
        MsgSetEnv(&env);
        MsgArea* a = MsgOpenArea(base.c_str(), AreaOpenExisting, TypeSquish);
        if (a) step(a);
        ::_exit(1);
    }
    int status = 0;
    return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A kill in a base whose index spans pages moves the entries behind the
// killed one down in one write. Killed inside that write at a page boundary,
// the base passes the check for what a stop may leave, and the next open
// completes the kill: every other message is there, in its order, and the
// base passes the strict check. Completing it may be cut again, and the
// open after that still completes it. Page boundaries fall between the
// fields of an entry (4096 = 341 * 12 + 4, 8192 = 682 * 12 + 8, 12288 =
// 1024 * 12): the cases cut the first slot moved, a later one, and the last
// (the kill record's), at each of the three.
TEST(WriteOrderCut, KillCutAtAPageBoundaryIsCompletedByTheNextOpen) {
    MsgApiSettings settings{0, 0, 0};
    ASSERT_EQ(MsgOpenApi(&settings), 0);
    Scratch scratch;
    const std::string base = scratch.file("area");
    struct Built {
        std::string sqd, sqi;
        std::vector<std::string> subjects;
    };
    auto build = [&](uint32_t count) {
        Built b;
        std::filesystem::remove(base + ".sqd");
        std::filesystem::remove(base + ".sqi");
        MsgArea* a = MsgOpenArea(base.c_str(), AreaCreate, TypeSquish);
        EXPECT_NE(a, nullptr);
        for (uint32_t n = 1; a && n <= count; ++n) {
            MsgHandle* h = a->operations->OpenMsg(a, OpenCreate, 0);
            Xmsg x;
            std::strcpy(x.to_name, n % 2 ? "Sysop" : "All");
            std::snprintf(x.subject, sizeof x.subject, "s%u", n);
            EXPECT_EQ(a->operations->WriteMsg(h, 0, &x, "text", 4, 4, 0, nullptr), 0);
            EXPECT_EQ(a->operations->CloseMsg(h), 0);
            b.subjects.push_back(x.subject);
        }
        if (a) {
            EXPECT_EQ(a->operations->CloseArea(a), 0);
        }
        b.sqd = read_file(base + ".sqd");
        b.sqi = read_file(base + ".sqi");
        return b;
    };
    struct Case {
        uint32_t count, msgn;
        off_t cut;
        off_t cut_again;  // 0: the completion is not cut
    };
    const Case cases[] = {
        {1100, 1, 4096, 0},    {1100, 1, 8192, 0},      {1100, 1, 12288, 0},
        {1100, 1, 4096, 8192}, {1100, 1, 8192, 12288},  {1100, 341, 4096, 0},
        {1100, 342, 4096, 0},  {1100, 682, 8192, 0},    {1100, 683, 8192, 0},
        {1100, 1024, 12288, 0}, {342, 1, 4096, 0},      {342, 200, 4096, 0},
        {683, 1, 8192, 0},
    };
    std::map<uint32_t, Built> built;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "kill of " << c.msgn << " of " << c.count << " cut at "
                                        << c.cut
                                        << (c.cut_again ? ", its completion cut again" : ""));
        if (!built.count(c.count)) built[c.count] = build(c.count);
        const Built& b = built[c.count];
        const std::vector<std::string>& subjects = b.subjects;
        write_file(base + ".sqd", b.sqd);
        write_file(base + ".sqi", b.sqi);
        ASSERT_TRUE(RunCutAt(base, c.cut, [&](MsgArea* a) { a->operations->KillMsg(a, c.msgn); }));
        EXPECT_EQ(layout::CheckSquish(base, layout::Mode::AfterStop), std::vector<std::string>{});
        if (c.cut_again) {
            ASSERT_TRUE(RunCutAt(base, c.cut_again, [](MsgArea*) {}));
            EXPECT_EQ(layout::CheckSquish(base, layout::Mode::AfterStop),
                      std::vector<std::string>{});
        }
        std::vector<std::string> want = subjects;
        want.erase(want.begin() + (c.msgn - 1));
        EXPECT_EQ(Subjects(base), want);
        EXPECT_EQ(layout::CheckSquish(base, layout::Mode::Strict), std::vector<std::string>{});
    }
}

INSTANTIATE_TEST_SUITE_P(LockedAndUnlocked, WriteOrder, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) {
                             return i.param ? "Locked" : "Unlocked";
                         });

}  // namespace
