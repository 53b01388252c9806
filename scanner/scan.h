// The scan of every area: the walk over the area table, the lastread files,
// and the reading of every new message, which is handed to the run's
// message handler (process_message).
#ifndef NALO_SCANNER_SCAN_H
#define NALO_SCANNER_SCAN_H

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "config/area.h"
#include "msgapi.h"

struct Config;
struct Run;

// Closes an open message (CloseMsg) when its owner lets go of it, also when
// an error exit unwinds the scan, so that the area can be closed after it.
struct MsgCloser {
    void operator()(MsgHandle* msg) const {
        // Handles closed here were only read or have been checked already:
        // a message written is closed, and the result heeded, by its writer.
        if (msg) (void)msg->owner_area->operations->CloseMsg(msg);
    }
};
using MsgPtr = std::unique_ptr<MsgHandle, MsgCloser>;

// The message in hand: what the scan read, and what the action tells back.
struct ScannedMessage {
    ScannedMessage(const Area& a, MsgArea* ma, uint32_t n, MsgPtr m)
        : area(a), msgarea(ma), msgn(n), msg(std::move(m)) {}

    const Area& area;        // the area table entry being scanned
    MsgArea* msgarea;        // its open area (cur_area)
    uint32_t msgn;           // the message number
    MsgPtr msg;              // the open message; an action that closes it resets this
    uint32_t uid = 0;        // its UID (*.MSG: the number)
    bool killed = false;     // set once the message is killed
    // Another program changed it after it was read: nothing was done, and
    // the scan reads it again.
    bool changed = false;
    bool acted = false;      // a rule matched: its position is stored once it is done
    bool read_only = false;  // its file cannot be opened for writing: no rule may change it
    Xmsg header;             // the working header, which the actions edit for their copies
    Xmsg read_header;        // the header as read
    std::vector<char> text;  // text_len + 1 bytes, the last one NUL; empty: no text
    uint32_t text_len = 0;
    // The text is read on first need (read_text): a message no rule asks
    // about costs the read of its header alone.
    bool text_pending = false;
    bool text_unreadable = false;  // its read failed (and was warned of)
    std::vector<char>* spare_text = nullptr;  // memory to take for it then (the run's)
    std::vector<char> ctrl;  // control information, ctrl_len + 1 bytes, NUL-terminated;
    uint32_t ctrl_len = 0;   // empty: none. A buffer whose first byte is NUL has length 0.
};

// Reads the text of a message whose text was left for later. False when it
// cannot be read: no rule may then act on the message.
bool read_text(ScannedMessage& m);

// The longest message text or control information a scan reads. No real
// message comes near it; a file larger than this is damage or an attack,
// and reading it whole would cost its size in memory and in every copy.
constexpr uint32_t MAX_MESSAGE_TEXT = 16 * 1024 * 1024;

// The progress counter behind an area's Scanning line: on a terminal the
// number of the message in hand, a few times a second, as wide as the
// area's highest number (at least five digits) so that every number covers
// the last; on a file or a pipe nothing, since nobody watches it there and
// every update would cost a write.
class Progress {
  public:
    Progress(bool terminal, uint32_t high) : on_(terminal) {
        while (high >= limit_ && width_ < 10) {
            ++width_;
            limit_ = limit_ > UINT32_MAX / 10 ? UINT32_MAX : limit_ * 10;
        }
    }
    void show(uint32_t n) {
        if (!on_) return;
        const auto now = std::chrono::steady_clock::now();
        if (shown_ && now < next_) return;
        std::printf("%s%0*lu", shown_ ? back().c_str() : "", width_, static_cast<unsigned long>(n));
        shown_ = true;
        next_ = now + std::chrono::milliseconds(200);
    }
    // Erases the counter and ends the line.
    void end() {
        if (shown_) std::printf("%s%s", back().c_str(), std::string(size_t(width_), ' ').c_str());
        std::printf("\n");
    }

  private:
    std::string back() const { return std::string(size_t(width_), '\b'); }

    bool on_;
    int width_ = 5;
    uint32_t limit_ = 100000;  // the first number too wide for width_
    bool shown_ = false;
    std::chrono::steady_clock::time_point next_;
};

// Kills the message in hand through its handle, which it closes: the kill
// finds the message by what identifies it (its number may have moved since
// it was read) and takes place only while it is as read. On success marks it
// killed. 0, or -1 with the library's code.
int32_t kill_scanned(Run& run, ScannedMessage& m);

// Whether the message in hand is still stored as it was read: true, or
// false after a warning when another program took it away (the scan goes
// on), or with m.changed when it changed (the scan reads it again).
bool still_as_read(Run& run, ScannedMessage& m);

// Scans every area of config.area_root.
void scan_areas(const Config& config, Run& run);

#endif
