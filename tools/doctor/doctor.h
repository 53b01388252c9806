// The base doctor behind nalofix: checks Squish and JAM bases and *.MSG areas
// against their layouts, and rebuilds damaged bases and packs sound ones.
//
// Every file operation goes through an Env. The old files are never written
// into: a new base is written beside and takes the old one's names by rename,
// and the old files stay under a backup name (the live name plus ".old",
// linked before the swap) until the new base passes the check.
#ifndef NALO_TOOLS_DOCTOR_DOCTOR_H
#define NALO_TOOLS_DOCTOR_DOCTOR_H

#include <cstdint>
#include <string>
#include <vector>

class Env;

namespace doctor {

// What a check found. Each finding and note is one line naming the file and,
// where there is one, the byte offset.
struct Report {
    std::vector<std::string> findings;  // damage
    std::vector<std::string> notes;     // worth knowing, no damage
    std::string unreadable;             // why the base could not be read at all
    uint32_t messages = 0;              // messages the base holds by its chain or files

    // 0 sound, 1 damaged, 2 could not read.
    int ExitCode() const { return !unreadable.empty() ? 2 : findings.empty() ? 0 : 1; }
};

// The Squish base `base` (<base>.sqd, <base>.sqi and, when present, the
// lastread file <base>.sql). Reads only.
Report CheckSquish(Env* env, const std::string& base);

// The *.MSG area in the directory `dir` (and its stamp file nalo.tim).
Report CheckSdm(Env* env, const std::string& dir);

struct FixResult {
    bool done = false;          // the new base is in place and passes the check
    std::string error;          // why not; the old base is then as it was
    uint32_t kept = 0;          // messages in the new base
    uint32_t unreadable = 0;    // frames that could not be read as messages
    uint64_t bytes_before = 0;  // size of the data file before
    uint64_t bytes_after = 0;   // and after
};

// Rebuilds the base from every frame that reads as a whole message, keeping
// frames where they lie: the index anew, the free chain from the rest, the
// counts and links recomputed, lastread entries above the last UID lowered.
// A sound base is left alone (done, nothing written).
FixResult RepairSquish(Env* env, const std::string& base);

// Writes the messages of a sound base back to back without free frames and
// with no slack, keeping UIDs, index hashes and the header's other fields.
// A damaged base is refused.
FixResult PackSquish(Env* env, const std::string& base);

// Renumbers the messages of a sound *.MSG area from 2 upwards in their
// order, 1 staying the high-water-mark message's; the reply links, the
// high-water mark and the stamp file's list of handled files follow the new
// numbers. A renumbering a stop cut short is completed first. `damaged` is
// set when the area is refused as damaged.
FixResult RenumberSdm(Env* env, const std::string& dir, bool* damaged);

// Whether a renumbering of the area was cut short.
bool SdmRenumberPending(Env* env, const std::string& dir);

// Completes what a stop left of an earlier repair or pack of `base`: backup
// names still beside the live ones. A swap cut in half is rolled back (the
// old index returns), a swap not yet begun is forgotten, and backups of a
// finished swap are left for the check to release. Returns notes on what it
// did; an empty result when nothing was left.
std::vector<std::string> RecoverSwap(Env* env, const std::string& base);

// The JAM base `base` (<base>.jhr, .jdt, .jdx and, when present, .jlr),
// as its files stand. Reads only.
Report CheckJam(Env* env, const std::string& base);

// Rebuilds the index of a damaged JAM base from the headers that read whole
// and whose texts the .jdt holds (a number held by two goes to the later
// header, and is dead when that one is deleted), and counts active_msgs
// anew: a header no record names gets its record back. The base is written anew as a pack
// writes it; the .jlr stays as it is. A sound base is left alone.
FixResult RepairJam(Env* env, const std::string& base);

// Writes the live messages of a sound JAM base into new files, every number
// kept: base_msg_num becomes the lowest live number, numbers between live
// ones and above them keep empty records, every header is copied byte for
// byte but its text_offset, mod_counter is raised. The .jlr stays as it is.
// A damaged base is refused.
FixResult PackJam(Env* env, const std::string& base);

// Completes what a stop left of an earlier repair or pack of a JAM base: a
// swap whose header file got its new name is finished (the old files go
// once the base passes the check); any other is undone.
std::vector<std::string> RecoverJamSwap(Env* env, const std::string& base);

}  // namespace doctor

#endif
