// Checks of message-base files against their layouts, byte by byte and
// without the library's decoders. Each check returns its findings as text
// (empty when the files pass) and fails nothing by itself.
//
// Strict: the files are as a completed change leaves them. AfterStop: they
// may also hold the residue of one change that a stop interrupted, of the
// kinds the library leaves and completes (see msgapi/api_sq.h,
// msgapi/api_sdm.h and msgapi/api_jam.h); everything else is held to the
// strict rules.
#ifndef NALO_TESTSUPPORT_LAYOUT_CHECK_H
#define NALO_TESTSUPPORT_LAYOUT_CHECK_H

#include <cstdint>
#include <string>
#include <vector>

namespace layout {

enum class Mode { Strict, AfterStop };

// The Squish base `base` (<base>.sqd and <base>.sqi) and the temporary files
// beside it. When `messages` is given it receives the offsets of the message
// frames the index names, in message-number order.
std::vector<std::string> CheckSquish(const std::string& base, Mode mode,
                                     std::vector<uint32_t>* messages = nullptr);

// The same over the two files' bytes.
std::vector<std::string> CheckSquishBytes(const std::vector<uint8_t>& data,
                                          const std::vector<uint8_t>& index, Mode mode,
                                          std::vector<uint32_t>* messages = nullptr);

// A *.MSG area directory: every "*.msg" file holds a whole stored header (at
// least 190 bytes, its four text fields NUL-terminated within their sizes),
// and (Strict) no temporary file of a write beside is left.
std::vector<std::string> CheckSdm(const std::string& dir, Mode mode);

// The JAM base `base` (<base>.jhr, .jdt, .jdx and .jlr) and the temporary
// files beside it. When `messages` is given it receives the header offsets
// the index names, in message-number order.
std::vector<std::string> CheckJam(const std::string& base, Mode mode,
                                  std::vector<uint32_t>* messages = nullptr);

// The same over the files' bytes (an empty .jlr for none).
std::vector<std::string> CheckJamBytes(const std::vector<uint8_t>& jhr,
                                       const std::vector<uint8_t>& jdt,
                                       const std::vector<uint8_t>& jdx,
                                       const std::vector<uint8_t>& jlr, Mode mode,
                                       std::vector<uint32_t>* messages = nullptr);

// The index hash of an addressee name (bits 0-30), as the layout defines it.
uint32_t IndexNameHash(const std::string& name);

// The JAM CRC of `bytes` (reflected 0xEDB88320, start all ones, no final
// inversion); with `fold`, A-Z taken as a-z, as for names.
uint32_t JamCrcOf(const std::string& bytes, bool fold);

}  // namespace layout

#endif
