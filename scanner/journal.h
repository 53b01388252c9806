// What a run was in the middle of, so that the run after a stop (a crash, a
// kill -9, the power) finishes the work once: no message handled twice, no
// report line lost or doubled.
//
// Two files in the working directory, both ours:
//   "nalo.jnl"  the message in hand: rewritten in place before its report
//               line, its Twit line and its generated message are written,
//               and removed at the end of a run. A record of a message whose
//               work is done is never met again: its position lies behind it;
//   "nalo.rpt"  the report text not yet written as a report message; every
//               line is appended as it is added, and the file is removed
//               once the report message is written.
// A generated message (a copy, a reply, the report) cannot be told apart by
// number from mail another program added meanwhile, so the journal names
// the destination's highest UID before the write and a hash of the new
// message's names and subject: a message above that UID with that hash is
// the one the stopped run wrote.
#ifndef NALO_SCANNER_JOURNAL_H
#define NALO_SCANNER_JOURNAL_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "msgapi.h"

class Env;
struct Config;
struct Run;
struct ScannedMessage;

inline constexpr char JOURNAL_FILE[] = "nalo.jnl";
inline constexpr char REPORT_FILE[] = "nalo.rpt";
// The last MSGID serial number given out, as eight hexadecimal digits and a
// line end; kept for good.
inline constexpr char SERIAL_FILE[] = "nalo.ser";

// The same number kept beside the primary netmail area ("<path>.ser" beside
// a base, "<dir>/nalo.ser" in a *.MSG area), where the runs from every
// directory that share that area find it: each run's own nalo.ser knows
// only what runs in its directory gave out.
std::string shared_serial_name(const std::string& netmail_path, bool msg_area);

// A message about to be written into `dest`.
struct JournalWrite {
    std::string dest;    // the destination area's path
    uint32_t above = 0;  // its highest UID before the write
    uint64_t hash = 0;   // header_hash of the new message
    bool operator==(const JournalWrite&) const = default;
};

// The report's state for the message in hand: the size of nalo.rpt before
// its line was appended, or REPORT_LINE_WRITTEN once the line went out in a
// report message.
inline constexpr uint64_t REPORT_LINE_WRITTEN = UINT64_MAX;

struct JournalMessage {
    std::string area;          // the scanned area's path
    uint32_t uid = 0;          // the message's UID (*.MSG: its number)
    uint64_t source_hash = 0;  // header_hash of it as read (a *.MSG number can come again)
    uint64_t report_size = 0;  // see REPORT_LINE_WRITTEN
    std::optional<JournalWrite> generated;
    // A Twit: the size of the rule's file where the message's line begins.
    // Stored as a fourth number of the record's first line, which runs that
    // know nothing of it pass over.
    std::optional<uint64_t> twit_size;
    bool operator==(const JournalMessage&) const = default;
};

struct Journal {
    std::optional<JournalMessage> message;
    std::optional<JournalWrite> report;  // a report message being written
    bool operator==(const Journal&) const = default;
};

std::string encode_journal(const Journal& j);
// Nothing when the text is not a whole journal (a stop cut it short).
std::optional<Journal> decode_journal(const std::string& text);

// The names and the subject of a message: what a stopped run's generated
// message is found again by. (Not the addresses: a *.MSG file keeps zones
// and points in kludges, and they may read back otherwise.)
uint64_t header_hash(const Xmsg& h);

// The UID of the highest message of an area (0 when empty).
uint32_t highest_uid(MsgArea* area);

// Whether `area` holds, above `w.above`, a message whose header_hash is
// `w.hash`.
bool write_landed(MsgArea* area, const JournalWrite& w);

// Writes run.journal to nalo.jnl. A failure ends the run.
void store_journal(Run& run);

// At the end of a run that did all its work: nalo.jnl goes.
void finish_journal(Run& run);

// At the start of a run: takes in what a stopped run left (run.resume and
// the pending report text). The report message a stopped run was writing
// is looked for in `netmail`.
void resume_journal(Run& run, MsgArea* netmail);

// What the resumed journal says of the message in hand: whether its report
// line is written already, and whether its generated message is.
struct Resumed {
    bool report_line = false;
    bool generated = false;
    // The stopped run's record of the message, whose figures stand for what
    // it did: they go on into the journal, so that a second stop still
    // finds that work done.
    std::optional<JournalMessage> record;
};
// `source_hash` is header_hash of the message as read.
Resumed resumed_work(Run& run, const ScannedMessage& m, uint64_t source_hash, MsgArea* target);

// The serial number for the next MSGID this system writes: above the last
// one any run gave out (nalo.ser, and run.shared_serial when it names a
// file) and not below the run's start time, so that no two messages share a
// MSGID (networks drop the second as a duplicate). It is stored in both
// before it is used, the shared one read and written under a short lock;
// a failure ends the run.
uint32_t next_msgid_serial(Run& run);

// Appends report text to nalo.rpt. A failure ends the run.
void append_report_file(Run& run, const std::string& text);

// The report text is written as a message: nalo.rpt goes.
void report_file_written(Run& run);

#endif
