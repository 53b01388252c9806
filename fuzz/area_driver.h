// What the message-base targets do with an area, the way the scanner
// uses the library: read every message, kill one, write one, and then look
// whether what the library reported as done is on file and nothing else
// changed.
#ifndef NALO_FUZZ_AREA_DRIVER_H
#define NALO_FUZZ_AREA_DRIVER_H

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "msgapi.h"
#include "testsupport/layout_check.h"
#include "util/mem_env.h"

namespace fuzzarea {

// What a message reads as; `readable` false when it would not open or read.
struct Stored {
    bool readable = false;
    std::string from, to, subject;
    uint32_t attributes = 0;
    std::string text, ctrl;
    bool too_big = false;  // left unread, as the scanner leaves it
    friend bool operator==(const Stored&, const Stored&) = default;
};

// The write the target makes.
enum class WriteKind : uint8_t {
    New,         // a new message in one write
    NewInParts,  // a new message in two writes (the second appends)
    Replace,     // a message created over a given number
    Header,      // the header of a stored message rewritten, as MarkReceived does
};

// The subject, text and control information the target writes.
extern const char kSubject[];
extern const std::string_view kText;
extern const char kCtrl[];

// Reads message n as the scanner does (read-write, else read-only), and,
// when `chunked`, its text once more in small pieces, which must give the
// same bytes.
Stored ReadMessage(MsgArea* area, uint32_t n, bool chunked);

// The numbers to read in an area: Squish 1 .. highest_message (as far as
// the index has entries), *.MSG the `candidates` given.
std::vector<uint32_t> Numbers(MsgArea* area, bool squish, const std::vector<uint32_t>& candidates);

// Writes as `kind` says (n: the message to replace or rewrite); true when
// every call reported success.
bool Write(MsgArea* area, WriteKind kind, uint32_t n);

// The message as text, for a failure report.
std::string Describe(const Stored& s);

// Whether `s` is what Write put into a message.
bool IsWritten(const Stored& s);

// Stops the process with the message when `ok` is false.
void Require(bool ok, const std::string& what);

// Opens the library as the scanner does (default zone 2).
void OpenApi();

// A target over a base of files named after it (Squish, JAM). Option bytes
// of its input:
//   0  bit 0 lock the area first; bit 1 read every text again in pieces;
//      bits 2-3 the write (WriteKind); bit 4 no kill; bit 5 no write;
//      bit 6 open with AreaCreateIfMissing
//   1  which message to kill, 2 which to replace or rewrite
// The base is opened, every message read, one killed, one written, the
// base closed and opened again: whatever the base held, a base that opened
// before must open afterwards. When the input base passed the layout check
// (testsupport/layout_check.h) the base must pass it afterwards as well, a
// message the library killed must be gone, one it wrote must read back as
// written, and every other message must read as it did before. A base that
// passed only the check of what a stop may leave is held to the last three
// promises, apart from the messages its unfinished change names: a change
// of ours completes that change first. Messages are known by their UIDs.
struct BaseTarget {
    uint16_t type;     // TypeEcho added
    const char* dir;   // where the files go
    const char* base;  // the base's name in it
    // Whether the input holds the base's files.
    bool (*has_base)(const MemEnv& env);
    // The layout check of the base's files.
    std::vector<std::string> (*layout)(const MemEnv& env, layout::Mode mode);
    // The UIDs of the messages the unfinished change of a stopped base names.
    std::set<uint32_t> (*involved)(const MemEnv& env);
    // The numbers of the messages to read.
    std::vector<uint32_t> (*numbers)(MsgArea* area);
};

// One input of such a target; stops the process when a promise is broken.
int RunBaseTarget(const BaseTarget& target, const uint8_t* data, std::size_t size);

// The bytes of the base's file with this extension (none when missing).
std::vector<uint8_t> BaseFile(const MemEnv& env, const char* base, const char* ext);

// The input taken apart, its files put into `env` under the directory
// `dir` (which is made), none larger than 8 MB.
fuzzin::Input LoadArea(MemEnv& env, const char* dir, const uint8_t* data, std::size_t size);

}  // namespace fuzzarea

#endif
