// nalofix: checks message bases, repairs damaged Squish and JAM bases and
// packs sound ones. Run between the runs of the programs that write the bases.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "doctor/doctor.h"
#include "helpers.h"
#include "msgapi.h"
#include "util/env.h"

namespace {

const char* const kUsage =
    "Usage: nalofix [-q] [--repair | --pack [--renumber]] <area>...\n"
    "Checks each area: a Squish base (its name without .sqd/.sqi), a JAM base\n"
    "(its name without .jhr/.jdt/.jdx/.jlr) or the directory of a *.MSG area. Exit code 0: sound, "
    "1: damaged, 2: could not\n"
    "read (or, with --repair or --pack, could not finish).\n"
    "  -q        print only the summary line of each area\n"
    "  --repair  rebuild a damaged Squish or JAM base from the messages that can be read\n"
    "  --pack    write a sound Squish or JAM base anew without the space of killed\n"
    "            messages\n"
    "  --renumber  with --pack: number the messages of a *.MSG area from 2 upwards\n"
    "Run it between tosser runs: it holds the base's lock while it rewrites it.\n";

enum class Action { Check, Repair, Pack };
enum class Kind { Squish, Jam, Sdm };

struct Options {
    bool quiet = false;
    bool renumber = false;
    Action action = Action::Check;
    std::vector<std::string> areas;
};

// Prints notes and findings first, then one summary line, and returns the report's exit code
// unchanged so that main can compare areas. With quiet set only the printing is cut short; the
// check is the same.
int CheckArea(Env* env, const std::string& path, Kind kind, bool quiet) {
    doctor::Report r = kind == Kind::Squish ? doctor::CheckSquish(env, path)
                       : kind == Kind::Jam  ? doctor::CheckJam(env, path)
                                            : doctor::CheckSdm(env, path);
    if (!quiet) {
        for (const std::string& n : r.notes) std::printf("note: %s\n", n.c_str());
        for (const std::string& f : r.findings) std::printf("%s\n", f.c_str());
    }
    switch (r.ExitCode()) {
        case 0:
            std::printf("%s: sound, %u message%s\n", path.c_str(), r.messages,
                        r.messages == 1 ? "" : "s");
            break;
        case 1:
            std::printf("%s: damaged, %zu finding%s\n", path.c_str(), r.findings.size(),
                        r.findings.size() == 1 ? "" : "s");
            break;
        default:
            std::printf("%s: could not be read: %s\n", path.c_str(), r.unreadable.c_str());
            break;
    }
    return r.ExitCode();
}

// Handles Squish and JAM only: a kind other than Jam is treated as Squish and an action other than
// Repair as packing, so callers must keep Sdm and Check out, as main does.
int FixArea(Env* env, const std::string& path, Kind kind, Action action, bool quiet) {
    const bool jam = kind == Kind::Jam;
    // Recovery comes before the repair or pack, so that a swap cut short by a stop is dealt with
    // before the base is rewritten. The call stands in the loop header and so runs under quiet
    // too, which hides only its notes.
    for (const std::string& n :
         jam ? doctor::RecoverJamSwap(env, path) : doctor::RecoverSwap(env, path))
        if (!quiet) std::printf("note: %s\n", n.c_str());
    doctor::FixResult res =
        action == Action::Repair
            ? (jam ? doctor::RepairJam(env, path) : doctor::RepairSquish(env, path))
            : (jam ? doctor::PackJam(env, path) : doctor::PackSquish(env, path));
    if (!res.done) {
        std::printf("%s: not %s: %s\n", path.c_str(),
                    action == Action::Repair ? "repaired" : "packed", res.error.c_str());
        // The wording of the error decides the code: a refused pack whose text names --repair
        // counts as a damaged base (1), any other failure as not finished (2). Rewording such an
        // error in doctor can change this program's exit code.
        return action == Action::Pack && res.error.find("--repair") != std::string::npos ? 1 : 2;
    }
    if (action == Action::Repair) {
        std::printf("%s: repaired, %u messages kept, %u %s could not be read\n", path.c_str(),
                    res.kept, res.unreadable, jam ? "headers" : "frames");
    } else {
        std::printf("%s: packed, %u messages, %llu bytes (was %llu)\n", path.c_str(), res.kept,
                    static_cast<unsigned long long>(res.bytes_after),
                    static_cast<unsigned long long>(res.bytes_before));
    }
    return 0;
}

// A *.MSG area gives back a killed message's space at once: packing it is
// renumbering it, when asked for.
int PackSdm(Env* env, const std::string& path, bool renumber) {
    if (!renumber) {
        std::printf("%s: nothing to pack in a *.MSG area (--renumber renumbers it)\n",
                    path.c_str());
        return 0;
    }
    // Handed to RenumberSdm to fill in, and looked at only when the renumbering was not done, to
    // tell damage (1) from another failure (2).
    bool damaged = false;
    doctor::FixResult res = doctor::RenumberSdm(env, path, &damaged);
    if (!res.done) {
        std::printf("%s: not renumbered: %s\n", path.c_str(), res.error.c_str());
        return damaged ? 1 : 2;
    }
    std::printf("%s: renumbered, %u message%s moved\n", path.c_str(), res.kept,
                res.kept == 1 ? "" : "s");
    return 0;
}

}  // namespace

// Reads the whole command line before touching an area, opens the message library once, then
// settles each area's kind from the files on disk and hands it to CheckArea, PackSdm or FixArea.
// An area that fails does not stop the run: the later ones are still handled.
int main(int argc, char** argv) {
    Options opt;
    // Options and areas may be mixed, and an option applies to all areas, even those named before
    // it. Of --repair and --pack the last one given wins.
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "-q")
            opt.quiet = true;
        else if (a == "--repair")
            opt.action = Action::Repair;
        else if (a == "--pack")
            opt.action = Action::Pack;
        else if (a == "--renumber")
            opt.renumber = true;
        else if (a == "-h" || a == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (!a.empty() && a[0] == '-') {
            std::fprintf(stderr, "nalofix: unknown option `%s'\n%s", a.c_str(), kUsage);
            return 2;
        } else {
            opt.areas.push_back(a);
        }
    }
    // Tested after the loop, since --renumber may stand before --pack on the command line.
    if (opt.renumber && opt.action != Action::Pack) {
        std::fprintf(stderr, "nalofix: --renumber goes with --pack\n%s", kUsage);
        return 2;
    }
    if (opt.areas.empty()) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    MsgApiSettings api{0, 0, 0};
    if (MsgOpenApi(&api) != 0) {
        std::fputs("nalofix: cannot open the message-base library\n", stderr);
        return 2;
    }
    Env* env = Env::Default();
    int worst = 0;
    for (const std::string& path : opt.areas) {
        int rc;
        // A JAM base whose header file is missing may be one a stop cut in
        // the middle of a swap: its old header file is kept beside.
        const bool squish = fexist(path + ".sqd") || fexist(path + ".sqi");
        // Squish is tried first, so a name with both x.sqd and x.jhr is taken as Squish. One file
        // of a set is enough, which lets a base that has lost the others still reach the check or
        // the repair.
        const bool jam = !squish && (fexist(path + ".jhr") || fexist(path + ".jdt") ||
                                     fexist(path + ".jdx") || fexist(path + ".jhr.old"));
        const Kind kind = squish ? Kind::Squish : jam ? Kind::Jam : Kind::Sdm;
        // Kind is Sdm for whatever is neither Squish nor JAM, so a missing directory has to be
        // caught here, before an action runs on it.
        if (!squish && !jam && !direxist(path)) {
            std::printf(
                "%s: could not be read: no Squish or JAM base and no directory of that name\n",
                path.c_str());
            rc = 2;
        } else if (opt.action == Action::Check) {
            rc = CheckArea(env, path, kind, opt.quiet);
        } else if (kind == Kind::Sdm && opt.action == Action::Pack) {
            rc = PackSdm(env, path, opt.renumber);
        } else if (kind == Kind::Sdm) {
            std::printf(
                "%s: not repaired: *.MSG areas cannot be repaired by nalofix; the check "
                "names the files to mend\n",
                path.c_str());
            rc = 2;
        } else {
            rc = FixArea(env, path, kind, opt.action, opt.quiet);
        }
        // Codes grow with severity, so the maximum is the result: areas giving 0, 2 and 1 make the
        // program return 2.
        worst = std::max(worst, rc);
    }
    (void)MsgCloseApi();
    return worst;
}
