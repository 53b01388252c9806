// Small helpers of the library: its address parser, file and directory tests,
// a directory search, path separators, an overlapping copy, sorting and the
// flush hooks.
#ifndef NALO_MSGAPI_HELPERS_H
#define NALO_MSGAPI_HELPERS_H

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

class Env;

// "Any" in a part parsed in the wildcard mode of ParseNN.
constexpr uint16_t ParseAny = 0xDD6D;

// A decimal number as read from stored texts: leading white space and a sign
// allowed, stopping at the first non-digit, no digits giving 0; the low 16
// bits of its value.
uint16_t ParseNumber16(const char* text);

// Parses [zone:][net/]node[.point] into the parts given (each may be null);
// parts the text does not hold keep their values.
void Parse_NetNode(const char* text, uint16_t* zone, uint16_t* net, uint16_t* node,
                   uint16_t* point);
void ParseNN(const char* text, uint16_t* zone, uint16_t* net, uint16_t* node, uint16_t* point,
             uint16_t wildcards);

// The file tests and the directory search look through `env`; null stands
// for the library's Env (MsgEnv).

// 1 when a search with attribute 0 finds the file (or pattern), else 0.
int fexist(const char* name, Env* env = nullptr);
inline int fexist(const std::string& name, Env* env = nullptr) {
    return fexist(name.c_str(), env);
}
// Size of the first entry found, or -1.
long fsize(const char* name, Env* env = nullptr);
// 1 when the path is an existing directory (or the root "/"), else 0.
int direxist(const char* path, Env* env = nullptr);
inline int direxist(const std::string& path, Env* env = nullptr) {
    return direxist(path.c_str(), env);
}

// Removes one trailing `c`; appends `c` unless the text already ends in it
// (the buffer must have room for one more byte). Null and empty texts stay.
char* Strip_Trailing(char* text, char c);
char* Add_Trailing(char* text, char c);
std::string& Strip_Trailing(std::string& text, char c);
std::string& Add_Trailing(std::string& text, char c);

// Copies `src` with its NUL to `dst`; the two may overlap. Returns `src`.
const char* strocpy(char* dst, const char* src);

// Directory search. Attributes of an entry and of a search:
constexpr uint8_t FindReadOnly = 0x01;
constexpr uint8_t FindHidden = 0x02;  // names beginning with '.'
constexpr uint8_t FindSubdir = 0x10;

// The entry found last, with the search state behind it.
struct FindHandle {
    uint8_t attribute = 0;   // FindSubdir for a directory, FindReadOnly when not writable
    uint32_t size = 0;       // the entry's size (capped at 0xFFFFFFFF)
    uint64_t full_size = 0;  // and uncapped
    int64_t changed = 0;     // its last change (ctime), seconds
    uint32_t changed_nsec = 0;
    std::string name;  // the entry's name, without its directory

    struct State;
    std::unique_ptr<State> state;
    FindHandle();
    ~FindHandle();
};

// A search for `pattern` ("dir/*.msg", or a plain path) with the search
// attributes: 0 finds plain files; FindSubdir adds directories, FindHidden
// names beginning with '.'. Returns the handle holding the first match, or
// nullptr. Matches come in directory order.
FindHandle* FindOpen(const char* pattern, uint16_t attributes, Env* env = nullptr);
// 0 when the handle now holds the next match; non-zero when there is none
// (-1 for a null handle).
int FindNext(FindHandle* ff);
// Frees the handle; null is allowed.
void FindClose(FindHandle* ff);
// FindOpen with attribute 0.
FindHandle* FindInfo(const char* name, Env* env = nullptr);

struct FindCloser {
    void operator()(FindHandle* ff) const { FindClose(ff); }
};
using FindPtr = std::unique_ptr<FindHandle, FindCloser>;

// Sorts `count` numbers ascending in place.
void qksort(int32_t* numbers, size_t count);

// File-commit hook after the Squish back end's writes: no effect.
void flush_handle2(int fd);
// Flushes a stream's buffer.
void flush_handle(FILE* stream);

#endif
