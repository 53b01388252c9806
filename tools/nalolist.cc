// nalolist: lists the messages of Squish, JAM and *.MSG areas, header and text.
#include <cstdio>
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
    "JAM area (without .jhr/.jdt/.jdx/.jlr), or the directory of a *.MSG area.\n";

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
void print_text(const std::string& text, const char* indent) {
    std::fputs(indent, stdout);
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\r') {
            // A line feed right after a carriage return is swallowed with it, so the pair makes
            // one line end. The indent is written only if more text follows, which leaves no stray
            // indent after the last line. A line feed standing alone is dropped.
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
            std::fputc('\n', stdout);
            if (i + 1 < text.size()) std::fputs(indent, stdout);
        } else if (c == '\x01') {
            std::fputs("^A", stdout);
        } else if (c != '\n') {
            std::fputc(c, stdout);
        }
    }
    if (!text.empty() && text.back() != '\r') std::fputc('\n', stdout);
}

// The first match decides the type, in the order .sqd, .jhr, directory. False means that the area
// was not found or could not be opened.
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
    MsgArea* area = MsgOpenArea(path.c_str(), AreaOpenExisting, type);
    if (!area) {
        std::fprintf(stderr, "nalolist: cannot open `%s' (error %u)\n", path.c_str(), msgapierr);
        return false;
    }
    const MsgOps* ops = area->operations;
    std::printf("Area %s (%s), %u messages\n", path.c_str(),
                type == TypeSquish ? "Squish"
                : type == TypeJam  ? "JAM"
                                   : "*.MSG",
                area->message_count);
    while (MsgHandle* msg = ops->OpenMsg(area, OpenRead, MsgNext)) {
        const uint32_t text_len = ops->GetTextLen(msg);
        uint32_t ctrl_len = ops->GetCtrlLen(msg);
        // This value is taken as no control data. Used as a length, it would wrap to 0 when 1 is
        // added for the buffer below.
        if (ctrl_len == 0xFFFFFFFF) ctrl_len = 0;
        Xmsg h;
        std::string text(text_len, '\0');
        // One byte more than the length given to ReadMsg, so that a zero byte is left at the end
        // and the buffer can be read as a C string, even with no control data.
        std::vector<char> ctrl(ctrl_len + 1, '\0');
        const int32_t got = ops->ReadMsg(msg, &h, 0, text_len, text.data(), ctrl_len, ctrl.data());
        text.resize(got > 0 ? static_cast<size_t>(got) : 0);
        text.resize(std::strlen(text.c_str()));  // readers end a text at its NUL
        std::printf("\n#%u\n", area->current_message);
        std::printf("  From: %-36s %s\n", h.from_name, addr_text(h.orig_addr).c_str());
        std::printf("  To:   %-36s %s\n", h.to_name, addr_text(h.dest_addr).c_str());
        std::printf("  Subj: %s\n", h.subject);
        const std::string shown = h.date_text[0] ? std::string(h.date_text) : stamp_text(h.written);
        std::printf("  Date: %-20s Attr: %s\n", shown.c_str(),
                    attribute_names(h.attributes).c_str());
        const std::string fields(ctrl.data());
        if (!fields.empty()) {
            std::string lines;
            // Puts a carriage return before each 0x01, so that print_text shows one field per
            // line. Two fields thus become return, field, return, field; substr(1) drops the first
            // return, and the one added at the end closes the last line.
            for (char c : fields) lines += c == '\x01' ? std::string("\r\x01") : std::string(1, c);
            print_text(lines.substr(1) + "\r", "  ");
        }
        std::puts("  --");
        print_text(text, "  ");
        // Nothing was written: a close that fails loses nothing.
        (void)ops->CloseMsg(msg);
    }
    std::puts("");
    (void)ops->CloseArea(area);
    return true;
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
