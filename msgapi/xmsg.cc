// The stored form of the message header: 238 bytes, packed, little-endian.
#include <cstring>

#include "msgapi_internal.h"
#include "util/dates.h"

namespace {

// An address takes eight bytes: zone, net, node and point, two bytes each. GetAddr reads them back
// in the same order.
void PutAddr(uint8_t* p, const NetAddress& a) {
    PutLe16(p, a.zone);
    PutLe16(p + 2, a.net);
    PutLe16(p + 4, a.node);
    PutLe16(p + 6, a.point);
}

NetAddress GetAddr(const uint8_t* p) {
    return NetAddress{GetLe16(p), GetLe16(p + 2), GetLe16(p + 4), GetLe16(p + 6)};
}

}  // namespace

// Each offset is the previous one plus that field's size, so padding inside Xmsg never reaches the
// stored form: the subject at 76 takes 72 bytes and orig_addr follows at 148. A field moved here
// must move in XmsgDecode too.
void XmsgEncode(const Xmsg& msg, std::span<uint8_t, XMSG_SIZE> out) {
    uint8_t* p = out.data();
    PutLe32(p, msg.attributes);
    // Text fields are copied at full width with no terminator added, so a name that fills all 36
    // bytes is stored without one.
    std::memcpy(p + 4, msg.from_name, 36);
    std::memcpy(p + 40, msg.to_name, 36);
    std::memcpy(p + 76, msg.subject, 72);
    PutAddr(p + 148, msg.orig_addr);
    PutAddr(p + 156, msg.dest_addr);
    PutStamp(p + 164, msg.written);
    PutStamp(p + 168, msg.arrived);
    PutLe16(p + 172, msg.spare_word);
    PutLe32(p + 174, msg.reply_to);
    // The tenth link starts at 178 + 36 = 214 and ends at 218, where date_text begins.
    for (int i = 0; i < 10; ++i) PutLe32(p + 178 + 4 * i, msg.replies[i]);
    std::memcpy(p + 218, msg.date_text, 20);
}

XmsgBytes XmsgEncode(const Xmsg& msg) {
    XmsgBytes out{};
    XmsgEncode(msg, std::span<uint8_t, XMSG_SIZE>(out));
    return out;
}

Xmsg XmsgDecode(std::span<const uint8_t, XMSG_SIZE> in) {
    const uint8_t* p = in.data();
    Xmsg msg;
    msg.attributes = GetLe32(p);
    std::memcpy(msg.from_name, p + 4, 36);
    std::memcpy(msg.to_name, p + 40, 36);
    std::memcpy(msg.subject, p + 76, 72);
    msg.orig_addr = GetAddr(p + 148);
    msg.dest_addr = GetAddr(p + 156);
    msg.written = GetStamp(p + 164);
    msg.arrived = GetStamp(p + 168);
    msg.spare_word = GetLe16(p + 172);
    msg.reply_to = GetLe32(p + 174);
    for (int i = 0; i < 10; ++i) msg.replies[i] = GetLe32(p + 178 + 4 * i);
    std::memcpy(msg.date_text, p + 218, 20);
    return msg;
}

// The caller must provide XMSG_SIZE bytes at out; a bare pointer carries no length to check.
void XmsgEncode(const Xmsg* msg, uint8_t* out) {
    XmsgEncode(*msg, std::span<uint8_t, XMSG_SIZE>(out, XMSG_SIZE));
}

void XmsgDecode(const uint8_t* in, Xmsg* msg) {
    *msg = XmsgDecode(std::span<const uint8_t, XMSG_SIZE>(in, XMSG_SIZE));
}
