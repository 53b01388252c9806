// Bases known to hold nothing new. After a toss most areas have no new
// mail, and opening a base only to find that costs a dozen system calls; a
// run that finds a base's files exactly as they stood when an earlier run
// had handled every message in it knows without opening it.
//
// "nalo.sta" lists such bases, a line each after the first:
//
//   NALO base states 1
//   <format> <user> <high> <position>, then per file: <dev> <ino> <size>
//   <ctime s> <ctime ns>; then <path>
//
// for the data file, the index file and the position file (Squish: .sqd,
// .sqi, .sql; JAM: .jhr, .jdx, .nlr), numbers in decimal. A file changes
// its change time with every write, so files that show the recorded states
// hold the messages that were handled. The position file is shared with the
// users of a BBS: when it changed, NALO's entry in it is read instead and
// compared with the position listed. A base is listed in the state its
// data and index files had at the look before it was opened (any write
// since, even one during the scan, gives another), and only when they had
// last changed a few seconds before that look: a write in the same tick of
// the file system's clock could leave a state that looks the same. The list
// is written whole under a name of the run's own ("nalo.sta.<pid>"), then
// renamed; a damaged or missing list only means the bases are opened, and
// deleting it is harmless.
#ifndef NALO_SCANNER_QUIET_H
#define NALO_SCANNER_QUIET_H

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <ctime>
#include <map>
#include <optional>
#include <string>

#include "config/area.h"

class Env;

inline constexpr char QUIET_FILE[] = "nalo.sta";

// What a file looked like: where it is, its size and its change time.
struct FileState {
    uint64_t dev = 0;
    uint64_t ino = 0;
    uint64_t size = 0;
    int64_t ctime_sec = 0;
    int64_t ctime_nsec = 0;
    bool operator==(const FileState&) const = default;
};

FileState file_state(const struct stat& st);

// A base's data, index and position files.
using BaseFiles = std::array<FileState, 3>;

struct QuietBase {
    AreaFormat format = AreaFormat::Squish;
    uint16_t user = 0;      // the user number whose position was stored
    uint32_t high = 0;      // its highest message number then
    uint32_t position = 0;  // the UID (JAM: number) of the user's entry then
    BaseFiles files{};
    bool operator==(const QuietBase&) const = default;
};

// How long before a look the data and index files must have last changed
// for a listed state to be trusted (file systems that keep times in whole
// seconds, or in two, included).
inline constexpr std::time_t QUIET_SETTLE_SECONDS = 3;

// The data and index files of a base as they stand (the position file's
// entry left empty); nothing when one of them cannot be looked at.
std::optional<BaseFiles> look_at_base(Env* env, const Area& area);
// The state of the base's position file; nothing when it cannot be looked at.
std::optional<FileState> look_at_position(Env* env, const Area& area);

// Whether the data and index files had last changed QUIET_SETTLE_SECONDS or
// more before `looked` (the clock read before the look).
bool settled(const BaseFiles& files, std::time_t looked);

class QuietBases {
  public:
    // Reads the list; one that cannot be read or is damaged is taken as
    // empty.
    void load(Env* env, const char* name = QUIET_FILE);
    // The listed state of the base at `path`, if any.
    const QuietBase* find(const std::string& path) const;
    void set(const std::string& path, const QuietBase& base);
    void forget(const std::string& path);
    // Takes off the list every base for which `configured` is false (an
    // area the configuration no longer has).
    template <class Configured>
    void forget_unless(Configured&& configured) {
        for (auto it = bases_.begin(); it != bases_.end();)
            if (configured(it->first)) {
                ++it;
            } else {
                it = bases_.erase(it);
                changed_ = true;
            }
    }
    // Writes the list when it changed since load. A failure leaves the list
    // that was there (its states stay true) and no partial file: false,
    // with errno.
    bool store(Env* env, const char* name = QUIET_FILE);

    static std::string encode(const std::map<std::string, QuietBase>& bases);
    static std::optional<std::map<std::string, QuietBase>> decode(const std::string& text);

  private:
    std::map<std::string, QuietBase> bases_;
    bool changed_ = false;
};

#endif
