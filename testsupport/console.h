// The scanner's console lines as tests expect them: the Scanning line of an
// area and the statistics that end a run.
#ifndef NALO_TESTSUPPORT_CONSOLE_H
#define NALO_TESTSUPPORT_CONSOLE_H

#include <cstdio>
#include <string>
#include <vector>

// The Scanning line of an area: its tag and the range. The tests' console
// is no terminal, so no progress counter follows.
inline std::string scanning(const std::string& tag, const std::string& range) {
    char head[100];
    std::snprintf(head, sizeof head, "Scanning: %-40s (%s)     \n", tag.c_str(), range.c_str());
    return head;
}

// The action counts of the statistics that end a run's console output.
struct Tally {
    int fwd = 0, move = 0, kill = 0, readdr = 0, reply = 0, twit = 0, report = 0;
};

// The action counts and the closing line.
inline std::string tally_lines(const Tally& t) {
    char b[256];
    std::snprintf(b, sizeof b,
                  "Forwd: %d  Move: %d  Kill: %d  Readdr: %d  Reply: %d  Twit: %d  Report: %d\n\n"
                  "NALO/32 1.02: Done!\n",
                  t.fwd, t.move, t.kill, t.readdr, t.reply, t.twit, t.report);
    return b;
}

// The whole statistics a run ends with: messages, then the action counts.
inline std::string stats(int total, int net, int echo, const Tally& t = {}) {
    return "\n" + std::to_string(total) + " msgs (" + std::to_string(net) + " net, " +
           std::to_string(echo) + " echo).\n" + tally_lines(t);
}

#endif
