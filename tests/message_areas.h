// Whole runs over message areas of either storage format: a scratch setup
// with a Squish configuration and a rule file, messages put into areas and
// read back through the library, and checks of their stored bytes.
#ifndef NALO_TESTS_MESSAGE_AREAS_H
#define NALO_TESTS_MESSAGE_AREAS_H

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "config/area.h"
#include "harness.h"
#include "msgapi.h"
#include "testsupport/netaddress.h"

struct Stored {
    uint32_t number = 0;
    Xmsg header;
    std::string text;  // exactly the stored text bytes
    std::string ctrl;  // up to its NUL
};

Xmsg header(const char* from, const char* to, const char* subject, NetAddress orig, NetAddress dest,
            uint32_t attributes = AttrPrivate);

// A parameterised suite over the storage formats (see kAllFormats).
// Own addresses 2:250/100, 2:240/1 and 1:100/1; netmail areas NETMAIL
// (primary) and NET2, echo areas FIDO.TEST and COPIES, scanned in this order.
class AreaRuns : public ::testing::TestWithParam<AreaFormat> {
  protected:
    static void SetUpTestSuite();

    AreaFormat format() const { return GetParam(); }
    bool squish() const { return format() == AreaFormat::Squish; }
    bool jam() const { return format() == AreaFormat::Jam; }
    bool base() const { return is_base(format()); }
    // The area line's mark of the format.
    std::string opt() const { return squish() ? " -$" : jam() ? " -J" : ""; }
    uint16_t type(bool echo) const;

    // The setup above, with `rules` as the rule file.
    void setup(const std::string& rules);

    void put(const std::string& area, bool echo, const Xmsg& h, const std::string& text,
             const std::string& ctrl = "");

    // Every message of an area, in number order (the high-water-mark message
    // of a *.MSG area left out).
    std::vector<Stored> read_area(const std::string& area, bool echo);

    NaloRun run(std::vector<std::string> args = {});

    std::string log() { return dir_.read("nalo.log"); }

    // The action lines of the log (marker ':').
    std::string action_lines();

    // A run that `message` ended with exit level `level`: on the console
    // and as the log's last lines.
    void expect_error_end(const NaloRun& r, int level, const std::string& message);

    // A text as the library hands it back: a *.MSG area takes the line ends
    // at the start of the text part for part of its kludge block.
    std::string as_read(const std::string& stored) const;

    // The NUL that ends a text NALO hands to the writers, as stored: the
    // Squish and *.MSG formats keep it, a JAM text (counted bytes) holds
    // none.
    std::string end_nul() const { return jam() ? "" : std::string(1, '\0'); }

    // The text with the Via lines NALO added at its end: a JAM base keeps
    // them as kludges of their own, which this puts back at the end.
    std::string text_with_via(const Stored& s) const;

    // The stored bytes of a message: the *.MSG file, the frame in the Squish
    // data file that holds this header, or the JAM header of its number with
    // its subfields, text and index record. Checks the layout on the way.
    void check_raw(const std::string& area, const Stored& s, const std::string& stored = "");

    Scratch dir_;

  private:
    void check_raw_jam(const std::string& area, const Stored& s, const std::string& text);
};

// The formats every AreaRuns suite runs over.
inline const auto kAllFormats =
    ::testing::Values(AreaFormat::Sdm, AreaFormat::Squish, AreaFormat::Jam);

// Names the instances of an AreaRuns suite after their storage format.
std::string format_name(const ::testing::TestParamInfo<AreaFormat>& i);

#endif
