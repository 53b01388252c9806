// What the two message-base targets do with an area, the way the scanner
// uses the library: read every message, kill one, write one, and then look
// whether what the library reported as done is on file and nothing else
// changed.
#ifndef NALO_FUZZ_AREA_DRIVER_H
#define NALO_FUZZ_AREA_DRIVER_H

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "msgapi.h"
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

// The input taken apart, its files put into `env` under the directory
// `dir` (which is made), none larger than 8 MB.
fuzzin::Input LoadArea(MemEnv& env, const char* dir, const uint8_t* data, std::size_t size);

}  // namespace fuzzarea

#endif
