// A new message in an area, for tests that need an area with mail in it.
#ifndef NALO_MSGAPI_PUT_TESTUTIL_H
#define NALO_MSGAPI_PUT_TESTUTIL_H

#include <cstring>
#include <string>

#include "msgapi_internal.h"

// A header from "Sender" to `to` with `subject` and `attributes`.
inline Xmsg TestHeader(const char* to, const char* subject, uint32_t attributes = 0) {
    Xmsg x;
    std::strncpy(x.from_name, "Sender", sizeof x.from_name - 1);
    std::strncpy(x.to_name, to, sizeof x.to_name - 1);
    std::strncpy(x.subject, subject, sizeof x.subject - 1);
    x.attributes = attributes;
    return x;
}

// Writes a new message (or a replacement of `number`) in one write: from
// "Sender" to `to`, with `subject`, `text` and control information `ctrl`
// (may be null). 0, or -1 with the code of the call that failed in
// msgapierr; a close that fails counts, since it may store the message.
inline int32_t PutText(MsgArea* a, const std::string& subject, const std::string& text,
                       const char* ctrl = nullptr, int32_t number = 0, const char* to = "Sysop",
                       uint32_t attributes = 0) {
    MsgHandle* m = a->operations->OpenMsg(a, OpenCreate, number);
    if (!m) return -1;
    Xmsg x = TestHeader(to, subject.c_str(), attributes);
    const uint32_t clen = ctrl ? uint32_t(std::strlen(ctrl) + 1) : 0;
    int32_t rc = a->operations->WriteMsg(m, 0, &x, text.data(), uint32_t(text.size()),
                                         uint32_t(text.size()), clen, ctrl);
    // *.MSG calls clear msgapierr when they succeed: keep the write's code.
    const uint16_t code = msgapierr;
    const int32_t closed = a->operations->CloseMsg(m);
    if (rc == 0) return closed;
    msgapierr = code;
    return rc;
}

// Appends a message to "Sysop" with `subject` and the text "Text of
// <subject>\r".
inline int32_t PutMessage(MsgArea* a, const char* subject) {
    return PutText(a, subject, std::string("Text of ") + subject + "\r");
}

#endif
