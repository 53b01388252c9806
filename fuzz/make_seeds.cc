// make_seeds: writes the seed corpora of the fuzz targets, one directory per
// target, from the example setup and from bases the library builds.
//
//   make_seeds <example-run> <out>
//
// <example-run> is a copy of examples/ in which setup.sh has written the
// example messages (fuzz/make_corpus.sh makes it). The seeds are:
//   match      the patterns of the example rule file against texts of the
//              example system, and a few that use every kind of element;
//   rules      the example rule file, alone and behind area lines;
//   squishcfg  the example configuration with an AreasBBS file, a Maximus
//              area file and an echotoss list made from its areas;
//   sdm        every *.MSG area of the example, and copies changed by the
//              library (a high-water mark, a killed message) or laid out by
//              hand (another program's high-water mark);
//   squish     every Squish base of the example, copies after a kill and a
//              replacement, and the files a stop of the machine leaves
//              after each write of a kill and of a new message;
//   jam        the messages of every Squish base of the example copied into
//              a JAM base, with echomail lines and kludges behind the text;
//              copies after a kill, a replacement and a header that grew,
//              one numbered from 100, and the files a stop of the machine
//              leaves after each write of a new message, a kill, a
//              replacement and a header that grows.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/maxarea.h"
#include "config/rules.h"
#include "config/squishcfg.h"
#include "fuzz/fuzz_input.h"
#include "msgapi.h"
#include "msgenv.h"
#include "text/error.h"
#include "util/le.h"
#include "util/testing_env.h"

namespace fs = std::filesystem;

namespace {

std::string Slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + p.string());
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

class Corpus {
  public:
    explicit Corpus(fs::path root) : root_(std::move(root)) {}

    void Add(const std::string& target, const std::string& name, const std::string& bytes) {
        fs::path dir = root_ / target;
        fs::create_directories(dir);
        std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), std::streamsize(bytes.size()));
        if (!out) throw std::runtime_error("cannot write " + (dir / name).string());
        ++count_[target];
    }

    void Report() const {
        for (const auto& [target, n] : count_)
            std::printf("  %-10s %3d seeds\n", target.c_str(), n);
    }

  private:
    fs::path root_;
    std::map<std::string, int> count_;
};

std::string Container(std::string options, std::vector<fuzzin::NamedFile> files) {
    fuzzin::Input in;
    in.options = std::move(options);
    in.files = std::move(files);
    return fuzzin::Join(in);
}

// Every regular file of a directory, by name.
std::vector<fuzzin::NamedFile> FilesOf(const fs::path& dir) {
    std::vector<fuzzin::NamedFile> files;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.is_regular_file()) files.push_back({e.path().filename().string(), Slurp(e.path())});
    std::sort(files.begin(), files.end(),
              [](const auto& a, const auto& b) { return a.name < b.name; });
    return files;
}

// A fresh scratch directory, removed at the end.
class Scratch {
  public:
    Scratch() {
        std::string tmpl = (fs::temp_directory_path() / "nalo-seeds-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
        path_ = tmpl;
    }
    ~Scratch() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

// ---------------------------------------------------------------------------
// Configuration readers

Config ExampleConfig(const fs::path& ex) {
    Config config;
    read_squish_cfg(config, (ex / "squish.cfg").string(), nullptr, true);
    read_rule_file(config, (ex / "NALO.cfg").string(), true);
    return config;
}

void MatchSeeds(Corpus& corpus, const Config& config) {
    std::vector<std::string> lists;
    for (const FwdRule& r : config.fwd_root) {
        for (const auto* list : {&r.subj, &r.text, &r.area})
            if (*list) lists.push_back(**list);
        for (const auto* names : {&r.from, &r.to})
            for (const NameAddr& na : *names) lists.push_back(na.name);
    }
    const std::vector<std::string> texts = {"FIDO.TECH",       "LINUX.USERS",   "R25.CHAT",
                                            "Joe Sysop",       "Grumpy Troll",  "Ping",
                                            "MAKE MONEY FAST", "Re: free offer"};
    int n = 0;
    for (const std::string& list : lists)
        for (const std::string& text : texts)
            corpus.Add("match", "example-" + std::to_string(++n), list + '\0' + text);
    // Each kind of element once.
    const std::pair<const char*, const char*> more[] = {
        {"*a*b*c*", "xxaxxbxxcxx"},
        {"[a-z]*[!0-9]", "abc1x"},
        {"[^A-C]+?", "D12"},
        {"\\*\\[x\\]", "*[x]"},
        {"*?x", "bax"},
        {"+?*", "ab"},
        {"!\"Case\"\x01"
         "*",
         "case"},
        {"[a\\-z]", "-"},
        {"[]", "]"},
        {"*.MSG", "netmsg.msg"},
        {"[\\]a-]*", "]x"},
        {"\"FIDO.*\"", "fido.tech"},
    };
    for (const auto& [pattern, text] : more)
        corpus.Add("match", "element-" + std::to_string(++n), std::string(pattern) + '\0' + text);
}

void RuleSeeds(Corpus& corpus, const fs::path& ex) {
    const std::string rules = Slurp(ex / "NALO.cfg");
    corpus.Add("rules", "example", rules);
    // Area lines may stand in the rule file as well.
    std::string areas;
    std::istringstream cfg(Slurp(ex / "squish.cfg"));
    for (std::string line; std::getline(cfg, line);)
        if (line.rfind("EchoArea", 0) == 0 || line.rfind("NetArea", 0) == 0) areas += line + "\n";
    corpus.Add("rules", "example-with-areas", areas + rules);
}

void SquishCfgSeeds(Corpus& corpus, const fs::path& ex, const Config& config) {
    const std::string cfg = Slurp(ex / "squish.cfg");
    std::string bbs = "Example system, areas for the fuzz seeds\n";
    std::string echotoss;
    std::string dat;
    for (const Area& a : config.area_root) {
        bbs += std::string(a.format == AreaFormat::Squish ? "$" : "") + a.path + " " + a.tag +
               " 2:250/0\n";
        if (a.echo) echotoss += a.tag + "\n";
        MaxArea m;
        m.reclen = 200;
        m.type = uint16_t((a.format == AreaFormat::Squish ? MAX_TYPE_SQUISH : MAX_TYPE_SDM) |
                          (a.echo ? MAX_TYPE_ECHO : 0));
        m.path = a.path;
        m.tag = a.tag;
        std::vector<uint8_t> rec = MaxAreaEncode(m);
        dat.append(rec.begin(), rec.end());
    }
    // The configuration with only its addresses, the areas in the AreasBBS
    // file it names.
    std::string bare;
    std::istringstream in(cfg);
    for (std::string line; std::getline(in, line);)
        if (line.find("Area") == std::string::npos) bare += line + "\n";

    using F = fuzzin::NamedFile;
    corpus.Add("squishcfg", "example",
               Container(std::string(1, '\0'), {{"squish.cfg", cfg + "AreasBBS areas.bbs\n"},
                                                {"areas.bbs", bbs},
                                                {"area.dat", dat},
                                                {"echotoss.lst", echotoss}}));
    corpus.Add("squishcfg", "areasbbs-only",
               Container(std::string(1, '\0'),
                         {F{"squish.cfg", bare + "AreasBBS areas.bbs\n"}, F{"areas.bbs", bbs}}));
    corpus.Add("squishcfg", "override",
               Container(std::string(1, '\x03'),
                         {F{"squish.cfg", cfg + "AreasBBS areas.bbs\n"}, F{"override.bbs", bbs}}));
    corpus.Add("squishcfg", "echotoss-pattern",
               Container("\x04"
                         "FIDO.*\x01!R25*",
                         {F{"squish.cfg", cfg}, F{"area.dat", dat}}));
}

// ---------------------------------------------------------------------------
// Message bases

// Runs `op` on the area at `path` through `env` (null: the default Env).
template <typename Op>
void WithArea(const fs::path& path, uint16_t type, Env* env, Op op) {
    MsgSetEnv(env);
    if (MsgArea* area = MsgOpenArea(path.c_str(), AreaOpenExisting, type)) {
        op(area);
        (void)area->operations->CloseArea(area);
    }
    MsgSetEnv(nullptr);
}

void WriteMessage(MsgArea* area, int32_t number, const char* subject) {
    Xmsg x;
    std::strcpy(x.from_name, "Seed Writer");
    std::strcpy(x.to_name, "Joe Sysop");
    std::strcpy(x.subject, subject);
    x.orig_addr = {2, 250, 300, 0};
    x.dest_addr = {2, 250, 100, 1};
    const char text[] =
        "\x01PID: seed\rA text with a kludge line.\r--- \r * Origin: seeds (2:250/300)\r";
    const char ctrl[] = "\x01MSGID: 2:250/300 1\x01REPLY: 2:250/100 2";
    MsgHandle* m = area->operations->OpenMsg(area, OpenCreate, number);
    if (!m) return;
    (void)area->operations->WriteMsg(m, 0, &x, text, sizeof text - 1, sizeof text - 1, sizeof ctrl,
                                     ctrl);
    (void)area->operations->CloseMsg(m);
}

// The option bytes of the area targets: the write kind in bits 2-3, so that
// each kind has a seed, the pieces flag with the odd kinds, and no kill
// before a header rewrite, which then finds the message of a one-message
// area.
std::string AreaOptions(int kind, uint8_t extra = 0) {
    std::string o(3, '\0');
    o[0] = char((kind << 2) | ((kind & 1) ? 2 : 0) | (kind == 3 ? 16 : 0) | extra);
    o[1] = char(kind);
    o[2] = char(kind + 1);
    return o;
}

void CopyDir(const fs::path& from, const fs::path& to) {
    fs::create_directories(to);
    for (const auto& e : fs::directory_iterator(from))
        if (e.is_regular_file()) fs::copy_file(e.path(), to / e.path().filename());
}

// A stored *.MSG header laid out field by field.
std::string RawFmsg(const char* from, const char* to, const char* subject, uint16_t reply_to) {
    std::string b(190, '\0');
    std::memcpy(&b[0], from, std::strlen(from));
    std::memcpy(&b[36], to, std::strlen(to));
    std::memcpy(&b[72], subject, std::strlen(subject));
    std::memcpy(&b[144], "01 Jan 26  00:00:00", 19);
    PutLe16(reinterpret_cast<uint8_t*>(&b[184]), reply_to);
    return b;
}

void SdmSeeds(Corpus& corpus, const fs::path& mail) {
    Scratch scratch;
    for (const auto& e : fs::directory_iterator(mail)) {
        if (!e.is_directory()) continue;
        const std::string name = e.path().filename().string();
        const auto files = FilesOf(e.path());
        for (int kind = 0; kind < 4; ++kind)
            corpus.Add("sdm", name + "-" + std::to_string(kind),
                       Container(AreaOptions(kind), files));

        // Changed by the library: a high-water mark, then a second message
        // and the first one killed.
        const fs::path copy = scratch.path() / name;
        CopyDir(e.path(), copy);
        WithArea(copy, TypeSdm, nullptr, [](MsgArea* area) {
            WriteMessage(area, 0, "A second message");
            (void)area->operations->SetHighWater(area, 2);
        });
        corpus.Add("sdm", name + "-marked", Container(AreaOptions(0), FilesOf(copy)));
        WithArea(copy, TypeSdm, nullptr, [](MsgArea* area) {
            (void)area->operations->KillMsg(area, area->highest_message - 1);
        });
        corpus.Add("sdm", name + "-killed", Container(AreaOptions(2), FilesOf(copy)));

        // Another program's high-water mark in message 1, the mail above it.
        auto marked = files;
        marked.push_back({"1.msg", RawFmsg("Tosser", "All", "High water mark", 7) + "NOECHO\r"});
        corpus.Add("sdm", name + "-foreign-mark", Container(AreaOptions(0), marked));
    }
}

void SquishSeeds(Corpus& corpus, const fs::path& mail) {
    Scratch scratch;
    for (const auto& e : fs::directory_iterator(mail)) {
        if (e.path().extension() != ".sqd") continue;
        const std::string name = e.path().stem().string();
        const fs::path base = mail / name;
        auto pack = [](const fs::path& b) {
            return std::vector<fuzzin::NamedFile>{{"area.sqd", Slurp(b.string() + ".sqd")},
                                                  {"area.sqi", Slurp(b.string() + ".sqi")}};
        };
        for (int kind = 0; kind < 4; ++kind)
            corpus.Add("squish", name + "-" + std::to_string(kind),
                       Container(AreaOptions(kind, kind == 1 ? 1 : 0), pack(base)));

        // A second message written and the first killed: a free frame; then
        // a replacement of the message left.
        const fs::path dir = scratch.path() / name;
        CopyDir(mail, dir);
        const fs::path copy = dir / name;
        WithArea(copy, TypeSquish, nullptr, [](MsgArea* area) {
            WriteMessage(area, 0, "A second message");
            (void)area->operations->KillMsg(area, 1);
        });
        corpus.Add("squish", name + "-free-frame", Container(AreaOptions(0), pack(copy)));
        WithArea(copy, TypeSquish, nullptr,
                 [](MsgArea* area) { WriteMessage(area, 1, "A replacement"); });
        corpus.Add("squish", name + "-replaced", Container(AreaOptions(2), pack(copy)));

        // What a stop leaves after each write of a new message and of a
        // kill, in turn.
        const std::pair<const char*, void (*)(MsgArea*)> changes[] = {
            {"new", [](MsgArea* area) { WriteMessage(area, 0, "Stopped"); }},
            {"kill", [](MsgArea* area) { (void)area->operations->KillMsg(area, 1); }},
        };
        for (const auto& [what, change] : changes) {
            StopEnv clean;
            fs::remove_all(dir);
            CopyDir(mail, dir);
            WithArea(copy, TypeSquish, &clean, change);
            for (uint64_t n = 0; n < clean.writes(); ++n) {
                fs::remove_all(dir);
                CopyDir(mail, dir);
                StopEnv stop(nullptr, n);
                WithArea(copy, TypeSquish, &stop, change);
                corpus.Add("squish", name + "-stop-" + what + "-" + std::to_string(n),
                           Container(AreaOptions(int(n % 4)), pack(copy)));
            }
        }
    }
}

// Copies the messages of the area at `from` into a new JAM base at `to`,
// and adds one whose text ends with the lines of echomail.
void CopyToJam(const fs::path& from, uint16_t type, const fs::path& to) {
    MsgArea* src = MsgOpenArea(from.c_str(), AreaOpenExisting, type);
    if (!src) return;
    MsgArea* dst = MsgOpenArea(to.c_str(), AreaCreate, TypeJam | TypeEcho);
    if (!dst) {
        (void)src->operations->CloseArea(src);
        return;
    }
    for (uint32_t n = 1; n <= src->highest_message; ++n) {
        MsgHandle* m = src->operations->OpenMsg(src, OpenRead, int32_t(n));
        if (!m) continue;
        std::string text(src->operations->GetTextLen(m), '\0');
        std::string ctrl(src->operations->GetCtrlLen(m), '\0');
        Xmsg x;
        const int32_t got = src->operations->ReadMsg(m, &x, 0, uint32_t(text.size()), text.data(),
                                                     uint32_t(ctrl.size()), ctrl.data());
        (void)src->operations->CloseMsg(m);
        if (got < 0) continue;
        MsgHandle* w = dst->operations->OpenMsg(dst, OpenCreate, 0);
        if (!w) continue;
        (void)dst->operations->WriteMsg(w, 0, &x, text.data(), uint32_t(got), uint32_t(got),
                                        uint32_t(ctrl.size()),
                                        ctrl.empty() ? nullptr : ctrl.data());
        (void)dst->operations->CloseMsg(w);
    }
    Xmsg x;
    std::strcpy(x.from_name, "Seed Writer");
    std::strcpy(x.to_name, "All");
    std::strcpy(x.subject, "Echomail with its lines");
    x.orig_addr = {2, 250, 300, 0};
    const char text[] =
        "A text.\r--- \r * Origin: seeds (2:250/300)\rSEEN-BY: 250/100 300\rSEEN-BY: 251/1\r"
        "\x01PATH: 250/300\r\x01Via 2:250/300 @20260101.000000 seeds\r";
    const char ctrl[] =
        "\x01MSGID: 2:250/300 2\x01PID: seed\x01"
        "FLAGS IMM\x01TZUTC: 0100\x01"
        "CHRS: LATIN-1 2";
    if (MsgHandle* w = dst->operations->OpenMsg(dst, OpenCreate, 0)) {
        (void)dst->operations->WriteMsg(w, 0, &x, text, sizeof text - 1, sizeof text - 1,
                                        sizeof ctrl, ctrl);
        (void)dst->operations->CloseMsg(w);
    }
    (void)dst->operations->CloseArea(dst);
    (void)src->operations->CloseArea(src);
}

// A header rewrite with a longer subject: the header moves to the end.
void GrowHeader(MsgArea* area, uint32_t n) {
    MsgHandle* m = area->operations->OpenMsg(area, OpenReadWrite, int32_t(n));
    if (!m) return;
    Xmsg x;
    if (area->operations->ReadMsg(m, &x, 0, 0, nullptr, 0, nullptr) >= 0) {
        std::strcpy(x.subject, "A subject long enough to move the header");
        x.attributes |= AttrRead;
        (void)area->operations->WriteMsg(m, 0, &x, nullptr, 0, 0, 0, nullptr);
    }
    (void)area->operations->CloseMsg(m);
}

// The base numbered from 100: base_msg_num and every header's number moved.
std::string Renumbered(std::string jhr) {
    auto* p = reinterpret_cast<uint8_t*>(jhr.data());
    PutLe32(p + 20, GetLe32(p + 20) + 99);
    for (size_t at = 1024; at + 76 <= jhr.size(); at += 76 + GetLe32(p + at + 8))
        PutLe32(p + at + 48, GetLe32(p + at + 48) + 99);
    return jhr;
}

void JamSeeds(Corpus& corpus, const fs::path& mail) {
    Scratch scratch;
    for (const auto& e : fs::directory_iterator(mail)) {
        if (e.path().extension() != ".sqd") continue;
        const std::string name = e.path().stem().string();
        const fs::path dir = scratch.path() / name;
        const fs::path base = dir / "area";
        auto pack = [&]() {
            std::vector<fuzzin::NamedFile> files;
            for (const char* ext : {".jhr", ".jdt", ".jdx", ".jlr"})
                files.push_back({std::string("area") + ext, Slurp(base.string() + ext)});
            return files;
        };
        auto fresh = [&]() {
            fs::remove_all(dir);
            fs::create_directories(dir);
            CopyToJam(mail / name, TypeSquish, base);
        };
        fresh();
        const auto copied = pack();
        for (int kind = 0; kind < 4; ++kind)
            corpus.Add("jam", name + "-" + std::to_string(kind),
                       Container(AreaOptions(kind, kind == 1 ? 1 : 0), copied));
        auto numbered = copied;
        numbered[0].bytes = Renumbered(numbered[0].bytes);
        corpus.Add("jam", name + "-from-100", Container(AreaOptions(0), numbered));

        WithArea(base, TypeJam, nullptr, [](MsgArea* area) {
            WriteMessage(area, 0, "A second message");
            (void)area->operations->KillMsg(area, 1);
        });
        corpus.Add("jam", name + "-killed", Container(AreaOptions(0), pack()));
        WithArea(base, TypeJam, nullptr, [](MsgArea* area) {
            WriteMessage(area, int32_t(area->highest_message), "A replacement");
            GrowHeader(area, area->highest_message);
        });
        corpus.Add("jam", name + "-replaced-grown", Container(AreaOptions(3), pack()));

        // What a stop leaves after each write of these changes.
        const std::pair<const char*, void (*)(MsgArea*)> changes[] = {
            {"new", [](MsgArea* area) { WriteMessage(area, 0, "Stopped"); }},
            {"kill", [](MsgArea* area) { (void)area->operations->KillMsg(area, 1); }},
            {"replace",
             [](MsgArea* area) { WriteMessage(area, int32_t(area->highest_message), "Stopped"); }},
            {"grow", [](MsgArea* area) { GrowHeader(area, area->highest_message); }},
        };
        for (const auto& [what, change] : changes) {
            StopEnv clean;
            fresh();
            WithArea(base, TypeJam, &clean, change);
            for (uint64_t n = 0; n < clean.writes(); ++n) {
                fresh();
                StopEnv stop(nullptr, n);
                WithArea(base, TypeJam, &stop, change);
                corpus.Add("jam", name + "-stop-" + what + "-" + std::to_string(n),
                           Container(AreaOptions(int(n % 4)), pack()));
            }
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "Usage: make_seeds <example-run> <out>\n";
        return 2;
    }
    const fs::path ex = argv[1], out = argv[2];
    try {
        MsgApiSettings api{0, 2, 0};
        (void)MsgOpenApi(&api);
        Corpus corpus(out);
        Config config = ExampleConfig(ex);
        MatchSeeds(corpus, config);
        RuleSeeds(corpus, ex);
        SquishCfgSeeds(corpus, ex, config);
        SdmSeeds(corpus, ex / "mail");
        SquishSeeds(corpus, ex / "mail");
        JamSeeds(corpus, ex / "mail");
        corpus.Report();
    } catch (const NaloExit& e) {
        std::cerr << "make_seeds: the example setup is not readable (level " << e.level << ")\n";
        return 1;
    } catch (const std::exception& e) {
        std::cerr << "make_seeds: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
