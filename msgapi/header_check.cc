// The public header as a C++17 program that is not this project sees it.
#include "msgapi.h"

static_assert(XMSG_SIZE == 238);
static_assert(sizeof(NetAddress) == 8 && sizeof(DosStamp) == 4);

int header_check(const MsgArea* area) {
    Xmsg h;  // members start at zero in C++
    return int(h.attributes | AttrRead) + int(area->operations != nullptr) + MsgNext;
}
