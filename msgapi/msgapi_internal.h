// The library's own declarations behind the public C interface: its state,
// the base of the back ends' area records, C++ forms of the header codec and
// the control-information scanner. Nothing here is exported.
#ifndef NALO_MSGAPI_MSGAPI_INTERNAL_H
#define NALO_MSGAPI_MSGAPI_INTERNAL_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <utility>

#include "msgapi.h"

// The settings MsgOpenApi took.
extern MsgApiSettings mi;

// A back end's per-area record (SquishAreaData, SdmAreaData), owned by the
// area and freed with it.
struct MsgAreaData {
    virtual ~MsgAreaData() = default;
};

// Marks an area handle invalid and frees it with its record.
void DeleteMsgArea(MsgArea* area);

// Sets what MsgOpenFailure tells of the open failing now.
void _MsgSetOpenFailure(std::string text);
struct MsgAreaDeleter {
    void operator()(MsgArea* area) const { DeleteMsgArea(area); }
};
using MsgAreaPtr = std::unique_ptr<MsgArea, MsgAreaDeleter>;

// A new area handle of a back end: valid identifier, the fixed sizes, the
// back end's table and its record. Allocation failures throw.
MsgAreaPtr NewMsgArea(uint16_t area_type, const MsgOps* operations,
                      std::unique_ptr<MsgAreaData> data);

// The header codec over fixed-size spans.
using XmsgBytes = std::array<uint8_t, XMSG_SIZE>;
void XmsgEncode(const Xmsg& msg, std::span<uint8_t, XMSG_SIZE> out);
XmsgBytes XmsgEncode(const Xmsg& msg);
Xmsg XmsgDecode(std::span<const uint8_t, XMSG_SIZE> in);

// Names of the zone and point fields and of the echo tag line.
extern const char intl[];        // "INTL"
extern const char fmpt[];        // "FMPT"
extern const char topt[];        // "TOPT"
extern const char area_colon[];  // "AREA:"

// Scans the kludge block at the start of `text` once. Writes the control
// information to `out` when given (which must hold the returned count),
// stores the end of the block through `rest` when given, and returns the
// exact size the control information needs (a leading 0x01 and the NUL
// included).
size_t _CopyToBuf(const char* text, char* out, const char** rest);

// The same over a text of `size` bytes that need not be NUL-terminated
// (scanning also stops at a NUL inside it).
size_t _CopyToBuf(const char* text, size_t size, char* out, const char** rest);
char* CopyToControlBuf(const char* text, size_t size, const char** rest, uint32_t* length);

// Elements that a read or a write fills before use: made and grown without
// being zeroed first.
template <class T>
struct UninitAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = UninitAllocator<U>;
    };
    UninitAllocator() = default;
    template <class U>
    UninitAllocator(const UninitAllocator<U>&) noexcept {}
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

#endif
