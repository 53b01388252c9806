// An in-memory message area for the scanner's unit tests. It numbers its
// messages from 1 without gaps and moves later messages down on a kill, as a
// Squish base does, and records what the scanner did to it.
#ifndef NALO_SCANNER_FAKE_AREA_TEST_H
#define NALO_SCANNER_FAKE_AREA_TEST_H

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "msgapi.h"

struct FakeMsg {
    uint32_t uid = 0;
    Xmsg header;
    std::string text;
    std::string ctrl;              // without its NUL; empty: none
    uint32_t ctrl_len_answer = 0;  // when not 0, what GetCtrlLen answers
    bool gap = false;              // the number has no message (*.MSG): opening fails
    bool text_unreadable = false;  // a read that asks for the text fails
};

struct FakeAreaData {
    std::string path;
    std::vector<FakeMsg> msgs;
};

// Everything the fakes saw, across areas.
struct FakeWorld {
    std::map<std::string, std::vector<FakeMsg>> stored;  // areas on "disk", by path
    std::vector<std::string> events;   // "open P", "lock P", "close P", "kill P n", ...
    std::vector<std::string> missing;  // paths that fail to open
    bool fail_close = false;
    int open_messages = 0;
};

inline FakeWorld* fake_world = nullptr;

// The fake's operations, in a table like a back end's.
struct FakeOps {
    // The area record hides behind the opaque pointer, as a back end's does.
    static FakeAreaData& data(MsgArea* a) {
        return *reinterpret_cast<FakeAreaData*>(a->format_data);
    }
    struct Handle : MsgHandle {
        uint32_t msgn = 0;
    };

    static int32_t CloseArea(MsgArea* a) {
        if (InvalidMh(a)) return -1;
        if (a->open_messages) {
            msgapierr = ErrStillOpen;
            return -1;
        }
        fake_world->events.push_back("close " + data(a).path);
        if (fake_world->fail_close) return -1;
        fake_world->stored[data(a).path] = data(a).msgs;
        a->identifier = 0;
        delete &data(a);
        delete a;
        return 0;
    }
    static MsgHandle* OpenMsg(MsgArea* a, uint16_t, int32_t n) {
        if (InvalidMh(a) || n <= 0 || static_cast<size_t>(n) > data(a).msgs.size() ||
            data(a).msgs[n - 1].gap)
            return nullptr;
        auto* h = new Handle{};
        h->owner_area = a;
        h->identifier = MSGHANDLE_ID;
        h->msgn = static_cast<uint32_t>(n);
        ++a->open_messages;
        ++fake_world->open_messages;
        fake_world->events.push_back("openmsg " + std::to_string(n));
        return h;
    }
    static int32_t CloseMsg(MsgHandle* m) {
        if (InvalidMsgh(m)) return -1;
        --m->owner_area->open_messages;
        --fake_world->open_messages;
        m->identifier = 0;
        delete static_cast<Handle*>(m);
        return 0;
    }
    static int32_t ReadMsg(MsgHandle* m, Xmsg* hdr, uint32_t offset, uint32_t count, char* text,
                           uint32_t ctrl_size, char* ctrl) {
        const FakeMsg& f = msg(m);
        if (text && !f.text.empty()) {
            fake_world->events.push_back("readtext " + std::to_string(f.uid));
            if (f.text_unreadable) {
                msgapierr = ErrBadFile;
                return -1;
            }
        }
        if (hdr) *hdr = f.header;
        uint32_t n = 0;
        for (; text && n < count && offset + n < f.text.size(); ++n) text[n] = f.text[offset + n];
        std::string c = f.ctrl + '\0';
        for (uint32_t i = 0; ctrl && i < ctrl_size && i < c.size(); ++i) ctrl[i] = c[i];
        return static_cast<int32_t>(n);
    }
    static int32_t WriteMsg(MsgHandle*, uint16_t, const Xmsg*, const char*, uint32_t, uint32_t,
                            uint32_t, const char*) {
        return -1;
    }
    static int32_t KillMsg(MsgArea* a, uint32_t n) {
        auto& v = data(a).msgs;
        if (n == 0 || n > v.size()) return -1;
        v.erase(v.begin() + (n - 1));
        a->message_count = a->highest_message = static_cast<uint32_t>(v.size());
        fake_world->events.push_back("kill " + std::to_string(n));
        return 0;
    }
    // Nothing else changes a fake's messages: the one a handle opened is
    // still at its number.
    static int32_t CheckOpened(MsgHandle*) { return 0; }
    static int32_t KillOpened(MsgHandle* m) {
        MsgArea* a = m->owner_area;
        const uint32_t n = static_cast<Handle*>(m)->msgn;
        if (CloseMsg(m) != 0) return -1;
        return KillMsg(a, n);
    }
    static int32_t Lock(MsgArea* a) {
        fake_world->events.push_back("lock " + data(a).path);
        a->locked = 1;
        return 0;
    }
    static int32_t Unlock(MsgArea* a) {
        a->locked = 0;
        return 0;
    }
    static int32_t SetCurPos(MsgHandle*, uint32_t) { return 0; }
    static uint32_t GetCurPos(MsgHandle*) { return 0; }
    static uint32_t MsgnToUid(MsgArea* a, uint32_t n) {
        auto& v = data(a).msgs;
        return n == 0 || n > v.size() ? 0 : v[n - 1].uid;
    }
    static uint32_t UidToMsgn(MsgArea* a, uint32_t uid, uint16_t kind) {
        auto& v = data(a).msgs;
        uint32_t found = 0;
        if (uid == 0 || kind != MatchAtOrBelow) return 0;
        for (uint32_t i = 0; i < v.size(); ++i)
            if (v[i].uid <= uid) found = i + 1;
        return found;
    }
    static uint32_t GetHighWater(MsgArea*) { return 0; }
    static int32_t SetHighWater(MsgArea*, uint32_t) { return 0; }
    static uint32_t GetTextLen(MsgHandle* m) { return static_cast<uint32_t>(msg(m).text.size()); }
    static uint32_t GetCtrlLen(MsgHandle* m) {
        const FakeMsg& f = msg(m);
        if (f.ctrl_len_answer) return f.ctrl_len_answer;
        return f.ctrl.empty() ? 0 : static_cast<uint32_t>(f.ctrl.size() + 1);
    }

  private:
    static const FakeMsg& msg(MsgHandle* m) {
        return data(m->owner_area).msgs.at(static_cast<Handle*>(m)->msgn - 1);
    }
};

inline const MsgOps fake_ops = {
    FakeOps::CloseArea,    FakeOps::OpenMsg,      FakeOps::CloseMsg,   FakeOps::ReadMsg,
    FakeOps::WriteMsg,     FakeOps::KillMsg,      FakeOps::Lock,       FakeOps::Unlock,
    FakeOps::SetCurPos,    FakeOps::GetCurPos,    FakeOps::MsgnToUid,  FakeOps::UidToMsgn,
    FakeOps::GetHighWater, FakeOps::SetHighWater, FakeOps::GetTextLen, FakeOps::GetCtrlLen,
};

// Stands in for MsgOpenArea: an area of fake_world->stored, created empty
// when missing, or null for the paths listed in fake_world->missing.
inline MsgArea* fake_open_area(const char* name, uint16_t, uint16_t type) {
    std::string path = name;
    fake_world->events.push_back("open " + path);
    for (const std::string& m : fake_world->missing)
        if (m == path) {
            msgapierr = ErrNoEntry;
            return nullptr;
        }
    auto* a = new MsgArea{};
    a->identifier = MSGAREA_ID;
    auto d = std::make_unique<FakeAreaData>();
    d->path = path;
    d->msgs = fake_world->stored[path];
    a->message_count = a->highest_message = static_cast<uint32_t>(d->msgs.size());
    a->echo_flag = (type & TypeEcho) ? 1 : 0;
    a->format_data = reinterpret_cast<MsgAreaData*>(d.release());
    a->operations = &fake_ops;
    return a;
}

#endif
