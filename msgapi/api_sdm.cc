// *.MSG back end: areas, the message-number list, opening, creating and
// killing messages, the high-water mark in message 1, unique ids.
#include "api_sdm.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <new>

#include "backends.h"
#include "beside.h"
#include "helpers.h"
#include "msgenv.h"
#include "util/dates.h"

// The table every *.MSG area dispatches through.
const MsgOps sdm_funcs = {
    SdmCloseArea,    SdmOpenMsg,      SdmCloseMsg,   SdmReadMsg,    SdmWriteMsg,  SdmKillMsg,
    SdmLock,         SdmUnlock,       SdmSetCurPos,  SdmGetCurPos,  SdmMsgnToUid, SdmUidToMsgn,
    SdmGetHighWater, SdmSetHighWater, SdmGetTextLen, SdmGetCtrlLen,
};

const char hwm_from[] =
    "-=|\xff"
    "SquishMail\xff|=-";
const char msgbody[] =
    "NOECHO\r\r"
    "Please ignore.  This message is only used by the SquishMail system to store\r"
    "the high water mark for each conference area."
    "\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r"
    "(Zebul was here!)\r\r\r";
static_assert(sizeof(msgbody) == MSGBODY_SIZE);
static_assert(sizeof(hwm_from) == 19);

namespace {

constexpr uint32_t HighWaterUnknown = 0xFFFFFFFF;
constexpr uint32_t MaxMsgNumber = 0xFFFF;

// Whether a header field names a high-water mark in any spelling: letters
// only, case folded ("HighWater mark", "High water mark", "high wadda' mark").
bool NamesHighWaterMark(const char* field, size_t size) {
    std::string letters;
    for (size_t i = 0; i < size && field[i]; ++i) {
        const unsigned char c = static_cast<unsigned char>(field[i]);
        if (std::isalpha(c)) letters += static_cast<char>(std::tolower(c));
    }
    return letters.find("highwatermark") != std::string::npos ||
           letters.find("highwaddamark") != std::string::npos;
}

SdmAreaData* AreaData(MsgArea* area) {
    if (InvalidMh(area)) return nullptr;
    auto* data = dynamic_cast<SdmAreaData*>(area->format_data);
    if (!data) msgapierr = ErrBadHandle;
    return data;
}

// The number formed by the digits at the start of a file name, kept to its
// low 16 bits (so the digits can never overflow); 0 when there are none.
uint32_t LeadingNumber(const std::string& name) {
    uint32_t n = 0;
    for (char c : name) {
        if (c < '0' || c > '9') break;
        n = (n * 10 + uint32_t(c - '0')) & 0xFFFF;
    }
    return n;
}

bool Listed(const SdmAreaData& data, uint32_t n) {
    return std::binary_search(data.numbers.begin(), data.numbers.end(), n);
}

// Enters `n` into the sorted list unless it is there.
void InsertNumber(MsgArea* area, SdmAreaData& data, uint32_t n) {
    _SdmForgetListed(data, n);
    auto it = std::lower_bound(data.numbers.begin(), data.numbers.end(), n);
    if (it == data.numbers.end() || *it != n) data.numbers.insert(it, n);
    area->message_count = uint32_t(data.numbers.size());
}

void EraseNumber(MsgArea* area, SdmAreaData& data, uint32_t n) {
    _SdmForgetListed(data, n);
    auto it = std::lower_bound(data.numbers.begin(), data.numbers.end(), n);
    if (it != data.numbers.end() && *it == n) data.numbers.erase(it);
    area->message_count = uint32_t(data.numbers.size());
    if (n == area->highest_message)
        area->highest_message = data.numbers.empty() ? 0 : data.numbers.back();
}

int MakeDirectory(Env* env, const std::string& dir_path) {
    std::string dir = dir_path;
    if (dir.size() > 1) Strip_Trailing(dir, '/');
    if (RetryOnEintr([&] { return env->Mkdir(dir.c_str(), 0777); }) == 0) return 1;
    return errno == EEXIST && direxist(dir, env);
}

}  // namespace

std::string SdmMsgPath(const SdmAreaData& data, uint32_t n) {
    return data.dir_path + std::to_string(n) + ".msg";
}

MsgArea* SdmOpenArea(const char* name, uint16_t mode, uint16_t type) {
    if (!name || !*name) {
        msgapierr = ErrNoEntry;
        return nullptr;
    }
    MsgAreaPtr area;
    try {
        auto data = std::make_unique<SdmAreaData>();
        data->dir_path = name;
        data->env = MsgEnv();
        Add_Trailing(data->dir_path, '/');
        data->read_only = mode == AreaOpenReadOnly;
        area = NewMsgArea(0, &sdm_funcs, std::move(data));
    } catch (const std::bad_alloc&) {
        msgapierr = ErrNoMemory;
        return nullptr;
    }
    area->echo_flag = (type & TypeEcho) ? 1 : 0;
    area->high_water = HighWaterUnknown;

    auto& data = static_cast<SdmAreaData&>(*area->format_data);
    if (!direxist(data.dir_path, data.env)) {
        // A file of another kind under the area's name is left as it is.
        struct stat st;
        const bool exists = RetryOnEintr([&] { return data.env->Stat(name, &st); }) == 0;
        const int err = errno;
        if (exists) {
            _MsgSetOpenFailure("`" + std::string(name) + "' is no directory");
            msgapierr = ErrNoEntry;
            return nullptr;
        }
        if (mode == AreaOpenExisting || data.read_only || err != ENOENT) {
            _MsgSetOpenFailure("`" + std::string(name) + "': " + std::strerror(err));
            msgapierr = ErrNoEntry;
            return nullptr;
        }
        if (!MakeDirectory(data.env, data.dir_path)) {
            _MsgSetOpenFailure("`" + std::string(name) +
                               "' cannot be made: " + std::strerror(errno));
            msgapierr = ErrNoEntry;
            return nullptr;
        }
    }
    if (!_SdmRescanArea(area.get())) return nullptr;

    msgapierr = ErrNone;
    return area.release();
}

int16_t SdmValidate(const char* name) {
    msgapierr = ErrNone;
    return (name && *name && direxist(name, MsgEnv())) ? 1 : 0;
}

void _SdmForgetListed(SdmAreaData& data, uint32_t n) {
    auto it = std::lower_bound(data.listed.begin(), data.listed.end(), n,
                               [](const auto& entry, uint32_t k) { return entry.first < k; });
    if (it != data.listed.end() && it->first == n) data.listed.erase(it);
}

namespace {

// Whether a directory entry's name is that of a message file: "*.msg",
// hidden names left out.
bool MessageFileName(const char* name) {
    const size_t len = std::strlen(name);
    return name[0] != '.' && len >= 4 && std::strcmp(name + len - 4, ".msg") == 0;
}

}  // namespace

int _SdmRescanArea(MsgArea* area) {
    auto& data = static_cast<SdmAreaData&>(*area->format_data);
    std::vector<uint32_t> numbers;
    std::vector<std::pair<uint32_t, MsgFileLook>> listed;
    // A listing cut short by a failed read of the directory is no listing:
    // the messages it missed would pass for gone. The area then fails, with
    // the system's reason in errno.
    auto failed = [](int err) {
        msgapierr = ErrBadFile;
        errno = err;
        return 0;
    };
    try {
        numbers.reserve(256);
        std::unique_ptr<DirReader> dir = data.env->OpenDir(data.dir_path.c_str());
        if (!dir) return failed(errno);
        DirEntry e;
        int more;
        while ((more = dir->Next(&e)) > 0) {
            if (e.type != DirEntry::Type::File || !MessageFileName(e.name)) continue;
            struct stat st;
            if (dir->Stat(e.name, &st) != 0) {
                // Removed by another program since it was listed: no message.
                if (errno == ENOENT) continue;
                return failed(errno);
            }
            if (!S_ISREG(st.st_mode) || st.st_size < off_t(FMSG_SIZE)) continue;
            const std::string name = e.name;
            uint32_t n = LeadingNumber(name);
            if (n == 0) continue;
            numbers.push_back(n);
            // Only the file the number opens is the number's.
            if (name == std::to_string(n) + ".msg") listed.push_back({n, _SdmLookOf(st)});
        }
        if (more < 0) return failed(errno);
    } catch (const std::bad_alloc&) {
        msgapierr = ErrNoMemory;
        return 0;
    }
    // "7.msg" and "007.msg" both give 7: a number is listed once.
    std::sort(numbers.begin(), numbers.end());
    numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
    std::sort(listed.begin(), listed.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    data.numbers = std::move(numbers);
    data.listed = std::move(listed);
    area->message_count = uint32_t(data.numbers.size());
    if (!data.numbers.empty() && data.numbers.back() > area->highest_message)
        area->highest_message = data.numbers.back();
    return 1;
}

namespace {

// The number an open names: the special numbers resolved against the
// current message (MsgPrevious and MsgNext make theirs current). 0 after a
// failure (ErrNoEntry), and for a new message.
bool ResolveNumber(MsgArea* area, const SdmAreaData& data, int32_t msgn, uint32_t* n) {
    const auto& numbers = data.numbers;
    switch (msgn) {
        case MsgCurrent:
            *n = area->current_message;
            return true;
        case MsgPrevious: {
            auto it = std::lower_bound(numbers.begin(), numbers.end(), area->current_message);
            if (it == numbers.begin()) break;
            *n = *(it - 1);
            return true;
        }
        case MsgNext: {
            auto it = std::upper_bound(numbers.begin(), numbers.end(), area->current_message);
            if (it == numbers.end()) break;
            *n = *it;
            return true;
        }
        default:
            *n = uint32_t(msgn);
            return true;
    }
    msgapierr = ErrNoEntry;
    return false;
}

MsgHandle* MakeHandle(MsgArea* area, uint32_t n, Fd fd, int64_t text_length,
                      std::unique_ptr<SdmMsgHandle> msg) {
    msg->owner_area = area;
    msg->identifier = MSGHANDLE_ID;
    msg->number = n;
    msg->text_length = text_length;
    msg->fd = std::move(fd);
    area->current_message = n;
    area->open_messages++;
    msgapierr = ErrNone;
    return msg.release();
}

std::unique_ptr<SdmMsgHandle> NewHandle() {
    try {
        return std::make_unique<SdmMsgHandle>();
    } catch (const std::bad_alloc&) {
        msgapierr = ErrNoMemory;
        return nullptr;
    }
}

// A stored message, opened read-only, write-only or both by the mode.
MsgHandle* OpenStored(MsgArea* area, SdmAreaData& data, uint16_t mode, uint32_t n) {
    if (!Listed(data, n)) {
        msgapierr = ErrNoEntry;
        return nullptr;
    }
    // Read only, every mode reads; a write through the handle is refused.
    if (data.read_only) mode = OpenRead;
    int flags = mode == OpenRead ? O_RDONLY : mode == OpenWrite ? O_WRONLY : O_RDWR;
    Fd fd = OpenFd(data.env, SdmMsgPath(data, n).c_str(), flags);
    // A file that is gone (another program removed it since the listing) is
    // no message, nor is a directory under its name; one that is there but
    // cannot be opened or read is a file that could not be used, and errno
    // keeps the system's reason, so that a caller can tell a file it may
    // only read from a failing disk.
    auto failed = [](int err) {
        msgapierr = err == ENOENT || err == EISDIR ? ErrNoEntry : ErrBadFile;
        errno = err;
        return nullptr;
    };
    if (!fd) return failed(errno);
    auto msg = NewHandle();
    if (!msg) return nullptr;
    msg->readable = mode != OpenWrite;
    msg->writable = mode != OpenRead;
    // A handle that reads reads the start of the file before it looks at
    // the file: the look then tells its size and whether it changed since
    // the listing, and a file that one read took whole needs no look more
    // for a reader to know that nothing changed it while it was read.
    if (msg->readable && _SdmReadHead(msg.get(), fd) != 0) return failed(errno);
    struct stat st;
    if (Fstat(fd, &st) != 0) return failed(errno);
    if (!S_ISREG(st.st_mode)) return failed(EISDIR);
    msg->opened = _SdmOpenedFile(st);
    if (msg->readable && msg->head.size() == uint64_t(st.st_size)) {
        msg->head_is_whole = true;
        msg->as_read = _SdmLookOf(st);
    }
    int64_t text_length = st.st_size > off_t(FMSG_SIZE) ? st.st_size - off_t(FMSG_SIZE) : 0;
    return MakeHandle(area, n, std::move(fd), text_length, std::move(msg));
}

// A created message: its temporary file, and number `n` entered into the
// list (`replaces`: the message of that number is to be replaced).
MsgHandle* OpenCreated(MsgArea* area, SdmAreaData& data, uint32_t n, bool replaces) {
    _SdmSweep(area);
    BesideFile temp = CreateBeside(data.env, data.dir_path);
    if (!temp.fd) {
        msgapierr = ErrBadFile;
        return nullptr;
    }
    auto msg = NewHandle();
    try {
        if (msg) {
            msg->was_listed = Listed(data, n);
            InsertNumber(area, data, n);
        }
    } catch (const std::bad_alloc&) {
        msgapierr = ErrNoMemory;
        msg.reset();
    }
    if (!msg) {
        RemoveFile(data.env, temp.path.c_str());
        return nullptr;
    }
    msg->created = true;
    msg->readable = msg->writable = true;
    msg->replaces = replaces;
    msg->temp_path = std::move(temp.path);
    return MakeHandle(area, n, std::move(temp.fd), 0, std::move(msg));
}

// The high-water mark kept in message 1, ours or another program's. A
// tosser exports only what lies above its mark, so a new message numbered
// at or below it would never go out. Another program's mark is read once.
uint32_t StoredMark(MsgArea* area, SdmAreaData& data) {
    uint32_t own = area->high_water;
    // Reading our mark notes another program's (foreign_mark) on the way.
    if (own == HighWaterUnknown) own = Listed(data, 1) ? SdmGetHighWater(area) : 0;
    if (own == HighWaterUnknown) own = 0;
    return std::max(own, data.foreign_mark);
}

// The next free number: above the highest and above the mark kept in
// message 1, and never 1, which is left to the mark (tossers keep it in
// 1.msg of every area and never export it). When another program has added
// messages, the directory is read again. A mark that leaves no number above
// it is passed over: the message is then stored where the tosser may not
// see it, rather than not at all. 0 when no number is left.
uint32_t NextFreeNumber(MsgArea* area, SdmAreaData& data, bool* failed) {
    uint32_t mark = StoredMark(area, data);
    if (mark >= MaxMsgNumber) mark = 0;
    bool rescanned = false;
    for (;;) {
        uint32_t next = std::max(area->highest_message, mark) + 1;
        if (next == 1) next = 2;
        if (next > MaxMsgNumber) return 0;
        if (!fexist(SdmMsgPath(data, next), data.env)) return next;
        if (!rescanned) {
            rescanned = true;
            if (!_SdmRescanArea(area)) {
                *failed = true;
                return 0;
            }
            if (area->highest_message + 1 <= next) area->highest_message = next;
        } else {
            area->highest_message = next;
        }
    }
}

}  // namespace

MsgHandle* SdmOpenMsg(MsgArea* area, uint16_t mode, int32_t msgn) {
    SdmAreaData* data = AreaData(area);
    if (!data) return nullptr;
    uint32_t n;
    if (!ResolveNumber(area, *data, msgn, &n)) return nullptr;
    if (mode != OpenCreate) return OpenStored(area, *data, mode, n);
    if (data->read_only) {
        msgapierr = ErrReadOnly;
        return nullptr;
    }
    if (n != 0) {
        // An explicit number replaces that message. A number the list cannot
        // hold would name a file that no rescan finds again under it.
        if (n > MaxMsgNumber) {
            msgapierr = ErrNoEntry;
            return nullptr;
        }
        return OpenCreated(area, *data, n, true);
    }
    bool failed = false;
    n = NextFreeNumber(area, *data, &failed);
    if (n == 0) {
        if (!failed) msgapierr = ErrNoEntry;
        return nullptr;
    }
    area->highest_message = n;
    return OpenCreated(area, *data, n, false);
}

void _SdmSweep(MsgArea* area) {
    auto& data = static_cast<SdmAreaData&>(*area->format_data);
    if (data.swept) return;
    data.swept = true;
    SweepBeside(data.env, data.dir_path);
}

void _SdmAbandon(SdmMsgHandle* h) {
    if (h->temp_path.empty()) return;
    RemoveFile(h->fd.env(), h->temp_path.c_str());
    h->temp_path.clear();
    h->failed = true;
    MsgArea* area = h->owner_area;
    if (!h->was_listed) EraseNumber(area, static_cast<SdmAreaData&>(*area->format_data), h->number);
}

// A new message takes the next number when another program has taken its
// own meanwhile; a replacement goes over the file of its number.
int32_t _SdmNameMessage(SdmMsgHandle* h) {
    if (h->temp_path.empty()) return 0;
    MsgArea* area = h->owner_area;
    auto& data = static_cast<SdmAreaData&>(*area->format_data);
    uint32_t n = h->number;
    for (;;) {
        std::string path = SdmMsgPath(data, n);
        int rc = h->replaces ? RenameFile(data.env, h->temp_path.c_str(), path.c_str())
                             : RenameNoReplace(data.env, h->temp_path.c_str(), path.c_str());
        if (rc == 0) break;
        if (h->replaces || errno != EEXIST || n >= MaxMsgNumber) {
            _SdmAbandon(h);
            msgapierr = ErrWriteFailed;
            return -1;
        }
        ++n;
    }
    h->temp_path.clear();
    // The file is ours as named: later writes through the handle go over it.
    struct stat st;
    if (Fstat(h->fd, &st) == 0) h->opened = _SdmOpenedFile(st);
    if (n != h->number) {
        try {
            EraseNumber(area, data, h->number);
            InsertNumber(area, data, n);
        } catch (const std::bad_alloc&) {
            // The list misses the message until the next rescan; it is stored.
        }
        if (area->current_message == h->number) area->current_message = n;
        if (n > area->highest_message) area->highest_message = n;
        h->number = n;
    }
    return 0;
}

// A created message not yet named gets its name now; one nothing was
// written to is given up.
int32_t SdmCloseMsg(MsgHandle* msg) {
    if (InvalidMsgh(msg)) return -1;
    auto* h = SdmHandleOf(msg);
    if (!h) {
        msgapierr = ErrBadHandle;
        return -1;
    }
    int32_t rc = 0;
    if (!h->temp_path.empty()) {
        // A close can be the first to report a write the system had
        // deferred: such a file is no whole message and gets no name.
        const bool empty = FileSize(h->fd) <= 0;
        const bool closed = h->fd.close() == 0;
        if (empty || !closed) {
            _SdmAbandon(h);
            if (!closed) {
                msgapierr = ErrWriteFailed;
                rc = -1;
            }
        } else {
            rc = _SdmNameMessage(h);
        }
    } else if (h->fd.close() != 0) {
        msgapierr = ErrWriteFailed;
        rc = -1;
    }
    h->owner_area->open_messages--;
    h->identifier = 0;
    delete h;
    if (rc == 0) msgapierr = ErrNone;
    return rc;
}

int32_t SdmKillMsg(MsgArea* area, uint32_t msgn) {
    SdmAreaData* data = AreaData(area);
    if (!data) return -1;
    if (data->read_only) {
        msgapierr = ErrReadOnly;
        return -1;
    }
    if (!Listed(*data, msgn)) {
        msgapierr = ErrNoEntry;
        return -1;
    }
    if (RemoveFile(data->env, SdmMsgPath(*data, msgn).c_str()) != 0) {
        // A file another program removed is no longer listed; one that
        // cannot be removed stays listed, and errno tells why.
        const bool gone = errno == ENOENT;
        if (gone) EraseNumber(area, *data, msgn);
        msgapierr = gone ? ErrNoEntry : ErrWriteFailed;
        return -1;
    }
    EraseNumber(area, *data, msgn);

    uint32_t hwm = SdmGetHighWater(area);
    if (hwm != HighWaterUnknown && hwm != 0 && hwm >= msgn && SdmSetHighWater(area, msgn - 1) != 0)
        return -1;
    msgapierr = ErrNone;
    return 0;
}

SdmMsgHandle::OpenedFile _SdmOpenedFile(const struct stat& st) {
    return {st.st_dev, st.st_ino, st.st_size, st.st_mtim};
}

int32_t _SdmStillOpened(SdmMsgHandle* h) {
    auto& data = static_cast<SdmAreaData&>(*h->owner_area->format_data);
    struct stat now;
    if (!h->opened || data.env->Stat(SdmMsgPath(data, h->number).c_str(), &now) != 0) {
        msgapierr = ErrNoEntry;
        return -1;
    }
    // Another file under the name (an editor writes beside and renames), or
    // this one written to since: either way not the message as read. The
    // change time is not asked: a chmod or chown moves it and changes no
    // byte.
    const SdmMsgHandle::OpenedFile& was = *h->opened;
    if (now.st_dev != was.dev || now.st_ino != was.ino || now.st_size != was.size ||
        now.st_mtim.tv_sec != was.modified.tv_sec || now.st_mtim.tv_nsec != was.modified.tv_nsec) {
        msgapierr = ErrChanged;
        return -1;
    }
    return 0;
}

int32_t SdmCheckOpened(MsgHandle* msg) {
    SdmMsgHandle* h = SdmHandleOf(msg);
    if (!h) return -1;
    return _SdmStillOpened(h);
}

int32_t SdmKillOpened(MsgHandle* msg) {
    SdmMsgHandle* h = SdmHandleOf(msg);
    if (!h) return -1;
    MsgArea* area = h->owner_area;
    const uint32_t n = h->number;
    const int32_t still = h->created ? -1 : _SdmStillOpened(h);
    const uint16_t why = h->created ? uint16_t(ErrNoEntry) : msgapierr;
    if (SdmCloseMsg(msg) != 0) return -1;
    if (still != 0) {
        msgapierr = why;
        return -1;
    }
    return SdmKillMsg(area, n);
}

int32_t SdmLock(MsgArea* area) {
    if (InvalidMh(area)) return -1;
    msgapierr = ErrNone;
    return 0;
}

int32_t SdmUnlock(MsgArea* area) {
    if (InvalidMh(area)) return -1;
    msgapierr = ErrNone;
    return 0;
}

int32_t SdmSetCurPos(MsgHandle* msg, uint32_t pos) {
    if (InvalidMsgh(msg)) return 0;
    auto* h = SdmHandleOf(msg);
    if (!h) {
        msgapierr = ErrBadHandle;
        return 0;
    }
    h->position = pos;
    msgapierr = ErrNone;
    return 0;
}

uint32_t SdmGetCurPos(MsgHandle* msg) {
    if (InvalidMsgh(msg)) return 0xFFFFFFFF;
    auto* h = SdmHandleOf(msg);
    if (!h) {
        msgapierr = ErrBadHandle;
        return 0xFFFFFFFF;
    }
    msgapierr = ErrNone;
    return h->position;
}

uint32_t SdmMsgnToUid(MsgArea* area, uint32_t msgn) {
    if (InvalidMh(area)) return 0xFFFFFFFF;
    msgapierr = ErrNone;
    return msgn;
}

uint32_t SdmUidToMsgn(MsgArea* area, uint32_t uid, uint16_t kind) {
    SdmAreaData* data = AreaData(area);
    if (!data) return 0xFFFFFFFF;
    msgapierr = ErrNone;
    const auto& numbers = data->numbers;
    if (uid > MaxMsgNumber) {
        // Above every number an area can hold: only the last message is at
        // or below it.
        if (kind == MatchAtOrBelow && !numbers.empty()) return numbers.back();
    } else if (kind == MatchAtOrBelow) {
        auto it = std::upper_bound(numbers.begin(), numbers.end(), uid);
        if (it != numbers.begin()) return *(it - 1);
    } else {
        auto it = std::lower_bound(numbers.begin(), numbers.end(), uid);
        if (it != numbers.end() && (*it == uid || kind == MatchAtOrAbove)) return *it;
    }
    msgapierr = ErrNoEntry;
    return 0;
}

namespace {

MsgListedFile ListedFile(const MsgFileLook& look) {
    return {look.changed, look.changed_nsec, look.size};
}

}  // namespace

MsgFileLook _SdmLookOf(const struct stat& st) {
    return {int64_t(st.st_ctim.tv_sec), uint32_t(st.st_ctim.tv_nsec), uint64_t(st.st_size),
            int64_t(st.st_mtim.tv_sec), uint32_t(st.st_mtim.tv_nsec)};
}

int MsgListedLookOf(MsgArea* area, uint32_t msgn, MsgFileLook* out) {
    // By its table: another program's area may carry data of its own.
    if (InvalidMh(area) || area->operations != &sdm_funcs || !out) return 0;
    auto* data = static_cast<SdmAreaData*>(area->format_data);
    auto it = std::lower_bound(data->listed.begin(), data->listed.end(), msgn,
                               [](const auto& entry, uint32_t k) { return entry.first < k; });
    if (it == data->listed.end() || it->first != msgn) return 0;
    *out = it->second;
    return 1;
}

int MsgListedFileOf(MsgArea* area, uint32_t msgn, MsgListedFile* out) {
    MsgFileLook look;
    if (!out || !MsgListedLookOf(area, msgn, &look)) return 0;
    *out = ListedFile(look);
    return 1;
}

int MsgLookAsRead(MsgHandle* msg, MsgFileLook* out) {
    // By its table, as MsgListedLookOf.
    if (InvalidMsgh(msg) || !out || msg->owner_area->operations != &sdm_funcs) return 0;
    const auto* h = static_cast<const SdmMsgHandle*>(msg);
    if (!h->as_read) return 0;
    *out = *h->as_read;
    return 1;
}

int MsgFileAsRead(MsgHandle* msg, MsgListedFile* out) {
    MsgFileLook look;
    if (!out || !MsgLookAsRead(msg, &look)) return 0;
    *out = ListedFile(look);
    return 1;
}

// Ours by its exact sender. Another program's says what it is in a name or
// the subject, and is addressed to no one: mail always carries the net and
// node it came from, so a real message about high water is still mail.
int MsgIsHighWaterMark(const Xmsg* header) {
    if (!header) return 0;
    if (std::strncmp(header->from_name, hwm_from, sizeof header->from_name) == 0) return 1;
    const bool named = NamesHighWaterMark(header->from_name, sizeof header->from_name) ||
                       NamesHighWaterMark(header->to_name, sizeof header->to_name) ||
                       NamesHighWaterMark(header->subject, sizeof header->subject);
    const bool nowhere = header->orig_addr.net == 0 && header->orig_addr.node == 0 &&
                         header->dest_addr.net == 0 && header->dest_addr.node == 0;
    return named && nowhere ? 1 : 0;
}

uint32_t SdmGetHighWater(MsgArea* area) {
    if (InvalidMh(area)) return 0xFFFFFFFF;
    if (area->high_water != HighWaterUnknown) return area->high_water;

    // Looking the mark up does not move the area's current message.
    uint32_t current = area->current_message;
    MsgHandle* msg = SdmOpenMsg(area, OpenRead, 1);
    if (!msg) return 0;
    Xmsg header;
    const bool read = SdmReadMsg(msg, &header, 0, 0, nullptr, 0, nullptr) >= 0;
    if (!read || std::strcmp(header.from_name, hwm_from) != 0)
        area->high_water = 0;
    else
        area->high_water = header.reply_to;
    // Another program's mark is not ours to keep or lower, but new numbers
    // go above it (see NextFreeNumber).
    if (read && area->high_water == 0 && MsgIsHighWaterMark(&header))
        static_cast<SdmAreaData&>(*area->format_data).foreign_mark = header.reply_to & 0xFFFF;
    // Nothing was written through the handle: its close cannot change the mark.
    (void)SdmCloseMsg(msg);
    area->current_message = current;
    msgapierr = ErrNone;
    return area->high_water;
}

int32_t SdmSetHighWater(MsgArea* area, uint32_t msgn) {
    SdmAreaData* data = AreaData(area);
    if (!data) return -1;
    if (data->read_only) {
        msgapierr = ErrReadOnly;
        return -1;
    }
    if (msgn != area->high_water) data->high_water_dirty = 1;
    area->high_water = msgn;
    return 0;
}

namespace {

// Whether message 1 may take the mark: there is none, or it is a mark (ours
// or another program's). Mail there, written by the caller or by another
// program since the mark was read, or a file that does not read as a message,
// is never written over for a mark.
bool MarkMayTakeMessageOne(MsgArea* area, SdmAreaData& data) {
    struct stat st;
    if (data.env->Stat(SdmMsgPath(data, 1).c_str(), &st) != 0) return errno == ENOENT;
    MsgHandle* msg = SdmOpenMsg(area, OpenRead, 1);
    if (!msg) return false;
    Xmsg header;
    bool mark =
        SdmReadMsg(msg, &header, 0, 0, nullptr, 0, nullptr) >= 0 && MsgIsHighWaterMark(&header);
    (void)SdmCloseMsg(msg);
    return mark;
}

// Rewrites message 1 as the high-water-mark message: true when it was
// written, or left alone because it holds mail (the area then has no mark,
// as when the mark is read).
bool WriteHighWater(MsgArea* area) {
    uint32_t current = area->current_message;
    const bool may = MarkMayTakeMessageOne(area, static_cast<SdmAreaData&>(*area->format_data));
    area->current_message = current;
    if (!may) return true;
    MsgHandle* msg = SdmOpenMsg(area, OpenCreate, 1);
    if (!msg) return false;
    Xmsg header;
    Init_Xmsg(&header);
    std::memcpy(header.from_name, hwm_from, sizeof(hwm_from));
    std::memcpy(header.to_name, hwm_from, sizeof(hwm_from));
    std::strcpy(header.subject, "High wadda' mark");
    Get_Dos_Date(&header.written);
    header.arrived = header.written;
    header.orig_addr.zone = mi.default_zone;
    header.dest_addr.zone = mi.default_zone;
    header.attributes = AttrPrivate | AttrRead | AttrSent | AttrLocal;
    header.reply_to = area->high_water & 0xFFFF;
    bool ok = SdmWriteMsg(msg, 0, &header, msgbody, MSGBODY_SIZE, MSGBODY_SIZE, 0, nullptr) == 0;
    ok = SdmCloseMsg(msg) == 0 && ok;
    area->current_message = current;
    return ok;
}

}  // namespace

int32_t SdmCloseArea(MsgArea* area) {
    SdmAreaData* data = AreaData(area);
    if (!data) return -1;
    bool written = true;
    if (data->high_water_dirty) {
        written = WriteHighWater(area);
        if (written) data->high_water_dirty = 0;
    }
    if (area->open_messages != 0) {
        msgapierr = ErrStillOpen;
        return -1;
    }
    DeleteMsgArea(area);
    // The area is closed all the same: the mark is what could not be kept.
    msgapierr = written ? ErrNone : ErrWriteFailed;
    return written ? 0 : -1;
}
