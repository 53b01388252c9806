// naloseed: writes messages described in a text file into message areas.
//
// The file holds blocks like this one (blank lines and lines starting with
// '#' between blocks are skipped):
//
//   message mail/netmail squish       <- area path, "squish", "jam" or "msg", optional "echo"
//   from    John Doe
//   orig    2:250/200
//   to      Joe Sysop
//   dest    2:250/100
//   subject Hello
//   date    15 Dec 26  21:04:10
//   attr    0x0101                    <- attribute bits, hexadecimal
//   kludge  MSGID: 2:250/200 5f3a1c20 <- one control field per line, without the 0x01
//   text                              <- message text lines follow, up to a line "."
//   Hi Joe,
//   .
//
// Text lines are joined with carriage returns, as stored messages have them.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

#include "helpers.h"
#include "msgapi.h"
#include "util/dates.h"

namespace {

// One block of the seed file, gathered line by line in main and handed to write_seed at its
// closing ".". The type may carry TypeEcho as an extra bit; ctrl holds the control fields run
// together, each opened by 0x01.
struct Seed {
    std::string path;
    uint16_t type = 0;
    Xmsg header;
    std::string ctrl;
    std::string text;
};

// Cuts a value that is too long so that the field ends in a NUL: a 36-byte field keeps at most 35
// characters. For a shorter value strncpy fills the rest with zeros. The size must be at least 1.
void copy_field(char* field, size_t size, const std::string& value) {
    std::strncpy(field, value.c_str(), size - 1);
    field[size - 1] = '\0';
}

NetAddress parse_address(const std::string& text) {
    NetAddress a;
    Parse_NetNode(text.c_str(), &a.zone, &a.net, &a.node, &a.point);
    return a;
}

// Opens and closes the area for each message, creating it if missing. The result is true only if
// the write and both closes returned 0; a message that cannot be opened still lets the area be
// closed.
bool write_seed(const Seed& s) {
    MsgArea* area = MsgOpenArea(s.path.c_str(), AreaCreateIfMissing, s.type);
    if (!area) {
        std::cerr << "naloseed: cannot open area " << s.path << " (error " << msgapierr << ")\n";
        return false;
    }
    bool ok = false;
    if (MsgHandle* msg = area->operations->OpenMsg(area, OpenCreate, 0)) {
        // The length counts the terminating NUL: one field "PID: x" with its 0x01 has 7 characters
        // and is passed as 8. Without fields the length is 0 and the pointer null.
        const uint32_t clen = s.ctrl.empty() ? 0 : static_cast<uint32_t>(s.ctrl.size() + 1);
        ok = area->operations->WriteMsg(
                 msg, 0, &s.header, s.text.data(), static_cast<uint32_t>(s.text.size()),
                 static_cast<uint32_t>(s.text.size()), clen, clen ? s.ctrl.c_str() : nullptr) == 0;
        // The close stands left of &&, so it runs even after a failed write, and its own failure
        // counts too.
        ok = area->operations->CloseMsg(msg) == 0 && ok;
    }
    ok = area->operations->CloseArea(area) == 0 && ok;
    if (!ok) std::cerr << "naloseed: cannot write a message into " << s.path << '\n';
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "Usage: naloseed <message-file>\n"
                     "Writes the messages described in <message-file> into their areas.\n";
        return 2;
    }
    std::ifstream in(argv[1]);
    if (!in) {
        std::cerr << "naloseed: cannot open " << argv[1] << '\n';
        return 1;
    }
    MsgApiSettings api{0, 2, 0};
    if (MsgOpenApi(&api) != 0) {
        std::cerr << "naloseed: cannot open the message-base library\n";
        return 1;
    }

    std::string line;
    Seed seed;
    // A "message" line sets in_message, a "text" line sets in_text, and the "." line clears both
    // and writes the block. Field lines are therefore accepted only between "message" and "text".
    bool in_message = false, in_text = false;
    int written = 0;
    while (std::getline(in, line)) {
        // Tested before anything else, so that blank lines, lines starting with '#' and words such
        // as "from" are kept as message text here and not read as keywords.
        if (in_text) {
            if (line == ".") {
                in_text = in_message = false;
                if (!write_seed(seed)) return 1;
                ++written;
            } else {
                seed.text += line + '\r';
            }
            continue;
        }
        if (line.empty() || line[0] == '#') continue;
        // Splits the line at its first run of blanks: "to   Joe Sysop" has its gap at 2 and its
        // value from 5 on, inner blanks kept. A bare key such as "text" has no gap; the second
        // search then starts at the line's end, finds nothing and leaves the value empty.
        const size_t gap = line.find_first_of(" \t");
        const std::string key = line.substr(0, gap);
        const size_t start =
            line.find_first_not_of(" \t", gap == std::string::npos ? line.size() : gap);
        const std::string value = start == std::string::npos ? "" : line.substr(start);
        if (key == "message") {
            // A fresh Seed keeps fields, control lines and text of the block before from carrying
            // over.
            seed = Seed{};
            in_message = true;
            const size_t sp = value.find(' ');
            seed.path = value.substr(0, sp);
            seed.type = value.find("squish") != std::string::npos ? TypeSquish
                        : value.find("jam") != std::string::npos  ? TypeJam
                                                                  : TypeSdm;
            if (value.find("echo") != std::string::npos) seed.type |= TypeEcho;
        } else if (!in_message) {
            std::cerr << "naloseed: `" << line << "' outside a message\n";
            return 1;
        } else if (key == "from") {
            copy_field(seed.header.from_name, sizeof seed.header.from_name, value);
        } else if (key == "to") {
            copy_field(seed.header.to_name, sizeof seed.header.to_name, value);
        } else if (key == "subject") {
            copy_field(seed.header.subject, sizeof seed.header.subject, value);
        } else if (key == "orig") {
            seed.header.orig_addr = parse_address(value);
        } else if (key == "dest") {
            seed.header.dest_addr = parse_address(value);
        } else if (key == "date") {
            copy_field(seed.header.date_text, sizeof seed.header.date_text, value);
            // Must follow the copy above, since the binary stamp is made from the text as it
            // stands in the header. The arrival stamp then gets the same moment.
            ASCII_Date_To_Binary(seed.header.date_text, &seed.header.written);
            seed.header.arrived = seed.header.written;
        } else if (key == "attr") {
            // Base 16 takes the digits with or without the prefix: 0x0101 and 0101 both give 257.
            seed.header.attributes =
                static_cast<uint32_t>(std::strtoul(value.c_str(), nullptr, 16));
        } else if (key == "kludge") {
            seed.ctrl += '\x01' + value;
        } else if (key == "text") {
            in_text = true;
        } else {
            std::cerr << "naloseed: unknown line `" << line << "'\n";
            return 1;
        }
    }
    if (MsgCloseApi() != 0) {
        std::cerr << "naloseed: cannot close the message-base library\n";
        return 1;
    }
    std::cout << "naloseed: " << written << " messages written\n";
    return 0;
}
