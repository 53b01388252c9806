// nalolist: lists the messages of Squish, JAM and *.MSG areas, header and text.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "helpers.h"
#include "msgapi.h"
#include "text/address.h"
#include "util/dates.h"

namespace {

const char* const kUsage =
    "Usage: nalolist <area>...\n"
    "Lists every message of each area: header fields, control lines and text.\n"
    "An <area> is the base name of a Squish area (without .sqd/.sqi) or of a\n"
    "JAM area (without .jhr/.jdt/.jdx/.jlr), or the directory of a *.MSG area.\n"
    "Exit status 1 when an area cannot be opened or a message in it cannot be read.\n";

// Joins the names of the set bits with spaces, lowest bit first: 0x0101 has bits 0 and 8 and gives
// "Pvt Local". Bit 10 has an empty name and is skipped, and bits above 15 are not looked at.
std::string attribute_names(uint32_t attr) {
    static const char* const names[16] = {"Pvt",    "Crash", "Rcvd",  "Sent", "File", "Trs",
                                          "Orphan", "K/S",   "Local", "Hold", "",     "FRq",
                                          "RRq",    "IsRct", "ARq",   "URq"};
    std::string out;
    for (int bit = 0; bit < 16; ++bit) {
        if ((attr & (1u << bit)) && names[bit][0]) {
            if (!out.empty()) out += ' ';
            out += names[bit];
        }
    }
    return out;
}

// A header without a date text shows the date it was written, in the usual
// "16 Dec 26  09:39:58" form.
std::string stamp_text(DosStamp w) {
    const unsigned month = DosMonth(w);
    char buf[40];
    std::snprintf(buf, sizeof buf, "%02u %.3s %02u  %02u:%02u:%02u", DosDay(w),
                  month >= 1 && month <= 12 ? months_ab[month - 1] : "???", (DosYear(w) + 80) % 100,
                  DosHour(w), DosMinute(w), DosSeconds2(w) * 2);
    return buf;
}

// Control bytes shown visibly: 0x01 as "^A", the line ends of the text as
// line ends on the terminal.
void print_text(FILE* out, const std::string& text, const char* indent) {
    std::fputs(indent, out);
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\r') {
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
            std::fputc('\n', out);
            if (i + 1 < text.size()) std::fputs(indent, out);
        } else if (c == '\x01') {
            std::fputs("^A", out);
        } else if (c != '\n') {
            std::fputc(c, out);
        }
    }
    if (!text.empty() && text.back() != '\r') std::fputc('\n', out);
}

// Why a message could not be opened or read: the library's code, and the
// errno a failure of the system left (0: none, the library found damage).
std::string unreadable_reason(uint16_t code, int err) {
    if (code == ErrNoMemory) return "out of memory";
    if (code == ErrLocked) return "another program kept the base locked";
    if (err != 0) return std::strerror(err);
    return "damaged";
}

// The longest text or control information listed. A length beyond it is
// damage or a file that claims more than it holds (a sparse one): reading
// it would take its size in memory.
constexpr uint32_t MAX_LISTED = 16 * 1024 * 1024;

// Prints message `msg` (number `n`) to `out`: empty when it cannot be read,
// with the reason in `why`.
bool print_message(FILE* out, const MsgOps* ops, MsgHandle* msg, uint32_t n, std::string& why) {
    const uint32_t stored_len = ops->GetTextLen(msg);
    uint32_t ctrl_len = ops->GetCtrlLen(msg);
    if (ctrl_len == 0xFFFFFFFF) ctrl_len = 0;
    const bool too_large = stored_len > MAX_LISTED || ctrl_len > MAX_LISTED;
    const uint32_t text_len = too_large ? 0 : stored_len;
    if (too_large) ctrl_len = 0;
    Xmsg h;
    std::string text(text_len, '\0');
    std::vector<char> ctrl(ctrl_len + 1, '\0');
    errno = 0;
    const int32_t got =
        ops->ReadMsg(msg, &h, 0, text_len, text_len ? text.data() : nullptr, ctrl_len,
                     ctrl_len ? ctrl.data() : nullptr);
    if (got < 0) {
        const int err = errno;
        why = unreadable_reason(MsgGetError(), err);
        return false;
    }
    text.resize(static_cast<size_t>(got));
    text.resize(std::strlen(text.c_str()));  // readers end a text at its NUL
    std::fprintf(out, "\n#%u\n", n);
    std::fprintf(out, "  From: %-36s %s\n", h.from_name, addr_text(h.orig_addr).c_str());
    std::fprintf(out, "  To:   %-36s %s\n", h.to_name, addr_text(h.dest_addr).c_str());
    std::fprintf(out, "  Subj: %s\n", h.subject);
    const std::string shown = h.date_text[0] ? std::string(h.date_text) : stamp_text(h.written);
    std::fprintf(out, "  Date: %-20s Attr: %s\n", shown.c_str(),
                 attribute_names(h.attributes).c_str());
    const std::string fields(ctrl.data());
    if (!fields.empty()) {
        std::string lines;
        for (char c : fields) lines += c == '\x01' ? std::string("\r\x01") : std::string(1, c);
        print_text(out, lines.substr(1) + "\r", "  ");
    }
    std::fputs("  --\n", out);
    if (too_large)
        std::fprintf(out, "  (a text of %u bytes, larger than 16 MB: not listed)\n", stored_len);
    else
        print_text(out, text, "  ");
    return true;
}

// Lists an area; false when it cannot be opened or a message in it cannot
// be read. The count at the top is that of the messages listed below it;
// a message that is there but cannot be read is shown in its place, told
// on the standard error with its reason, and counted apart.
bool list_area(const std::string& path) {
    uint16_t type;
    if (fexist(path + ".sqd")) {
        type = TypeSquish;
    } else if (fexist(path + ".jhr")) {
        type = TypeJam;
    } else if (direxist(path)) {
        type = TypeSdm;
    } else {
        std::fprintf(stderr, "nalolist: no area `%s'\n", path.c_str());
        return false;
    }
    errno = 0;
    // Listing changes nothing: no format completes or writes anything.
    MsgArea* area = MsgOpenArea(path.c_str(), AreaOpenReadOnly, type);
    if (!area) {
        const int err = errno;
        std::fprintf(stderr, "nalolist: cannot open `%s' (error %u%s%s)\n", path.c_str(),
                     MsgGetError(), err ? ": " : "", err ? std::strerror(err) : "");
        return false;
    }
    const MsgOps* ops = area->operations;
    // The listing waits in memory until its count is known.
    char* body = nullptr;
    size_t body_size = 0;
    FILE* out = open_memstream(&body, &body_size);
    if (!out) {
        std::fprintf(stderr, "nalolist: out of memory\n");
        (void)ops->CloseArea(area);
        return false;
    }
    uint32_t listed = 0;
    uint32_t unreadable = 0;
    // A Squish number is a place, from 1 up to the last the index holds; a
    // JAM or *.MSG number is the message's own (its UID), with gaps where
    // messages were killed.
    auto next = [&](uint32_t n) -> uint32_t {
        if (type == TypeSquish)
            return n < area->message_count && ops->MsgnToUid(area, n + 1) != 0 ? n + 1 : 0;
        return n == 0xFFFFFFFF ? 0 : ops->UidToMsgn(area, n + 1, MatchAtOrAbove);
    };
    uint32_t last = 0;
    for (uint32_t n = next(0); n != 0; n = next(n)) {
        last = n;
        errno = 0;
        MsgHandle* msg = ops->OpenMsg(area, OpenRead, static_cast<int32_t>(n));
        std::string why;
        if (msg) {
            const bool shown = print_message(out, ops, msg, n, why);
            // Nothing was written: a close that fails loses nothing.
            (void)ops->CloseMsg(msg);
            if (shown) {
                ++listed;
                continue;
            }
        } else {
            const int err = errno;
            // Another program killed it meanwhile: no message.
            if (MsgGetError() == ErrNoEntry) continue;
            why = unreadable_reason(MsgGetError(), err);
        }
        ++unreadable;
        std::fprintf(out, "\n#%u cannot be read: %s\n", n, why.c_str());
        std::fprintf(stderr, "nalolist: message %u of `%s' cannot be read: %s\n", n, path.c_str(),
                     why.c_str());
    }
    std::fclose(out);
    // A Squish header that counts more messages than its index holds is
    // damage; the numbers behind the index's end hold nothing to list.
    const bool short_index = type == TypeSquish && last < area->message_count;
    if (short_index)
        std::fprintf(stderr, "nalolist: `%s' counts %u messages, its index ends at %u\n",
                     path.c_str(), area->message_count, last);
    std::printf("Area %s (%s), %u messages", path.c_str(),
                type == TypeSquish ? "Squish"
                : type == TypeJam  ? "JAM"
                                   : "*.MSG",
                listed);
    if (unreadable != 0) std::printf(", and %u that cannot be read", unreadable);
    std::printf("\n");
    std::fwrite(body, 1, body_size, stdout);
    std::free(body);
    std::puts("");
    (void)ops->CloseArea(area);
    return unreadable == 0 && !short_index;
}

}  // namespace

int main(int argc, char** argv) {
    // A dash is looked for in the first argument only: it prints the usage to stdout with code 0,
    // while a call without arguments is an error, on stderr with code 2.
    if (argc < 2 || argv[1][0] == '-') {
        std::fputs(kUsage, argc < 2 ? stderr : stdout);
        return argc < 2 ? 2 : 0;
    }
    MsgApiSettings api{0, 0, 0};
    if (MsgOpenApi(&api) != 0) {
        std::fputs("nalolist: cannot open the message-base library\n", stderr);
        return 1;
    }
    bool ok = true;
    // The call stands left of &&, so the remaining areas are listed even after one has failed, and
    // ok still keeps the failure.
    for (int i = 1; i < argc; ++i) ok = list_area(argv[i]) && ok;
    (void)MsgCloseApi();
    return ok ? 0 : 1;
}
