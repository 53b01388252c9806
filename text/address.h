// FidoNet addresses as the scanner reads and compares them, and attribute
// names as sysops write them in the rule file.
#ifndef NALO_TEXT_ADDRESS_H
#define NALO_TEXT_ADDRESS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "msgapi.h"
#include "util/ascii.h"  // firstchar, the token search the parser uses

// A part of an address pattern holding this value fits any value.
constexpr uint16_t ADDR_ANY = 0xFFFF;

// Parses [zone ':'] [net '/'] node ['.' point] (or '.' point) into addr,
// filling only the parts the text holds: the caller's values are the
// defaults. With wildcards on, a '*' part becomes ADDR_ANY; with it off a
// '*' leaves the part alone. The text ends at its first NUL or at the end of
// the view, whichever comes first.
void ParseNetNode(std::string_view text, NetAddress& addr, int wildcards);

// 1 when every part of the pattern equals the address's part or is ADDR_ANY.
// Wildcards count only in the pattern.
int same_addr(const NetAddress& pattern, const NetAddress& addr);

// The address as "zone:net/node.point", every part shown.
std::string addr_text(const NetAddress& addr);

// 1 when any part is non-zero: the all-zero address means "no address".
int is_addr(const NetAddress& addr);

// Attribute mask (low 16 bits used) of every attribute name found anywhere
// in the text, case-sensitively; unknown words are ignored.
uint32_t strattr(const char* text);

// First occurrence of name in text, walking the text in characters (a
// two-byte character is one unit and never matches). Null for a null text
// or when the name does not occur.
const char* stristr(const char* text, const char* name);

// 1 when p[0], p[1] form a two-byte character. p[1] is read only when p[0]
// can open one, so a pointer to the last byte before a NUL is safe.
int ischin(const char* p);

#endif
