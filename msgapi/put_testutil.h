// A new message in an area, for tests that need an area with mail in it.
#ifndef NALO_MSGAPI_PUT_TESTUTIL_H
#define NALO_MSGAPI_PUT_TESTUTIL_H

#include <cstring>
#include <string>

#include "msgapi_internal.h"

// Appends a message to "Sysop" with `subject` and the text "Text of
// <subject>\r". 0, or -1 with the code of the call that failed in msgapierr.
inline int32_t PutMessage(MsgArea* a, const char* subject) {
    MsgHandle* m = a->operations->OpenMsg(a, OpenCreate, 0);
    if (!m) return -1;
    Xmsg x;
    std::strcpy(x.to_name, "Sysop");
    std::strcpy(x.subject, subject);
    const std::string text = std::string("Text of ") + subject + "\r";
    int32_t rc = a->operations->WriteMsg(m, 0, &x, text.data(), uint32_t(text.size()),
                                         uint32_t(text.size()), 0, nullptr);
    // *.MSG calls clear msgapierr when they succeed: keep the write's code.
    uint16_t code = msgapierr;
    int32_t closed = a->operations->CloseMsg(m);
    if (rc == 0) return closed;
    msgapierr = code;
    return rc;
}

#endif
