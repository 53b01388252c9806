// Address parser, file tests, directory search, separators, sorting, flush.
#include "helpers.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "msgenv.h"
#include "util/address.h"
#include "util/env.h"

// ---------------------------------------------------------------------------
// Addresses

uint16_t ParseNumber16(const char* text) {
    return ReadNumber16(text);
}

namespace {

// Numbers, and with wildcards a word beginning with A ("ALL") for any part.
struct WordSyntax {
    uint16_t* zone;
    uint16_t* net;
    uint16_t* node;
    uint16_t* point;
    bool wildcards;
    // True when the text holds a colon, so that a bare ALL does not overwrite a zone that was
    // given.
    bool has_zone;

    static void Store(uint16_t* part, uint16_t value) {
        if (part) *part = value;
    }
    bool Any(std::string_view text, size_t at) const {
        return wildcards && at < text.size() && (text[at] == 'A' || text[at] == 'a');
    }
    void Part(AddressPart part, std::string_view text, size_t at) {
        // ALL as the node takes in the points below it as well, so both parts become ParseAny; in
        // another position it sets just its own part.
        if (part == AddressPart::Node && Any(text, at)) {
            Store(node, ParseAny);
            Store(point, ParseAny);
            return;
        }
        uint16_t* dst = part == AddressPart::Zone   ? zone
                        : part == AddressPart::Net  ? net
                        : part == AddressPart::Node ? node
                                                    : point;
        Store(dst, Any(text, at) ? ParseAny : ReadNumber16(text, at));
    }
    // A bare ALL stands for net and node, and for the zone when none was given.
    size_t BareNet(std::string_view text, size_t at) {
        // Returns how many characters were used up. "ALL" sets zone, net and node and gives 3, a
        // lone "A" gives 1, and 0 means the text holds no wildcard here.
        if (!Any(text, at)) return 0;
        Store(net, ParseAny);
        Store(node, ParseAny);
        if (!has_zone) Store(zone, ParseAny);
        // Step over the word ALL, but never past the end of a shorter text.
        return std::min<size_t>(3, text.size() - at);
    }
    size_t AfterNode(std::string_view, size_t) { return 0; }
};

}  // namespace

void ParseNN(const char* text, uint16_t* zone, uint16_t* net, uint16_t* node, uint16_t* point,
             uint16_t wildcards) {
    if (!text) return;
    if (wildcards) {
        // Set before the walk, so an address without a point stands for any point, while a point
        // in the text still overwrites it. Without wildcards the caller's value stays.
        WordSyntax::Store(point, ParseAny);
        if (text[0] == 'W' || text[0] == 'w') {
            WordSyntax::Store(zone, ParseAny);
            WordSyntax::Store(net, ParseAny);
            WordSyntax::Store(node, ParseAny);
            return;
        }
    }
    WordSyntax syntax{zone, net, node, point, wildcards != 0, std::strchr(text, ':') != nullptr};
    WalkAddress(text, syntax);
}

void Parse_NetNode(const char* text, uint16_t* zone, uint16_t* net, uint16_t* node,
                   uint16_t* point) {
    ParseNN(text, zone, net, node, point, 0);
}

// ---------------------------------------------------------------------------
// Directory search

struct FindHandle::State {
    std::string pattern;  // the name part, with '*' and '?'
    uint16_t attributes = 0;
    std::unique_ptr<DirReader> reader;
};

FindHandle::FindHandle() = default;
FindHandle::~FindHandle() = default;

namespace {

// '*' matches any run of characters, '?' any one character; nothing else is
// special, so names with brackets or backslashes match themselves.
bool WildMatch(const char* pat, const char* name) {
    // The last '*' seen and the place in the name where its run currently ends; a mismatch returns
    // here instead of failing.
    const char* star = nullptr;
    const char* resume = nullptr;
    while (*name) {
        if (*pat == '*') {
            star = pat++;
            resume = name;
        } else if (*pat == '?' || *pat == *name) {
            ++pat;
            ++name;
        } else if (star) {
            // Lets the '*' swallow one more character and tries again. For "*.msg" and "a.b.msg"
            // the first dot matches, 'm' fails against 'b', and the run grows until it covers
            // "a.b". Only the latest '*' needs retrying, as earlier ones are already satisfied.
            pat = star + 1;
            name = ++resume;
        } else {
            return false;
        }
    }
    while (*pat == '*') ++pat;
    return *pat == '\0';
}

// Fills the handle from a stat result when the search attributes admit the
// entry: directories need FindSubdir; other files than plain ones and
// directories are never found. Read-only files are found by every search.
bool Admit(FindHandle* ff, const struct stat& st, const char* name, uint16_t attributes) {
    // The handle is not written until the type tests have passed, so a rejected entry leaves the
    // previous match in place.
    uint8_t attr = 0;
    if (S_ISDIR(st.st_mode)) {
        if (!(attributes & FindSubdir)) return false;
        attr |= FindSubdir;
    } else if (!S_ISREG(st.st_mode)) {
        return false;
    }
    if (!(st.st_mode & S_IWUSR)) attr |= FindReadOnly;
    // Only reports the hidden bit; leaving hidden names out is up to FindNext, so a plain path
    // such as ".config" is found without FindHidden.
    if (name[0] == '.') attr |= FindHidden;
    ff->attribute = attr;
    ff->size = st.st_size > off_t(UINT32_MAX) ? UINT32_MAX : uint32_t(st.st_size);
    ff->full_size = uint64_t(st.st_size);
    ff->changed = int64_t(st.st_ctim.tv_sec);
    ff->changed_nsec = uint32_t(st.st_ctim.tv_nsec);
    ff->name = name;
    return true;
}

}  // namespace

// A name without wildcards is answered by one Stat, otherwise the directory is read up to the
// first match. Wildcards count only after the last slash; the directory part is taken literally.
// The caller owns the handle and must pass it to FindClose.
FindHandle* FindOpen(const char* pattern, uint16_t attributes, Env* env) {
    if (!pattern || !*pattern) return nullptr;
    if (!env) env = MsgEnv();
    const char* slash = std::strrchr(pattern, '/');
    const char* name = slash ? slash + 1 : pattern;
    FindHandle* ff = new (std::nothrow) FindHandle;
    if (!ff) return nullptr;

    if (!std::strpbrk(name, "*?")) {
        // A plain path: one look at the entry itself, whatever its name.
        struct stat st;
        // No search state is set up on this route, so a later FindNext reports the end at once. A
        // pattern ending in a slash has an empty name part, and the whole pattern then serves as
        // the name.
        if (env->Stat(pattern, &st) == 0 && Admit(ff, st, *name ? name : pattern, attributes)) {
            return ff;
        }
        delete ff;
        return nullptr;
    }

    // Running out of memory becomes a null result, as with the nothrow allocation above; ff is a
    // plain pointer, so each failing path has to delete it.
    try {
        ff->state = std::make_unique<FindHandle::State>();
        FindHandle::State& s = *ff->state;
        std::string dir = slash ? std::string(pattern, size_t(slash - pattern) + 1) : "./";
        s.pattern = name;
        s.attributes = attributes;
        s.reader = env->OpenDir(dir.c_str());
        if (!s.reader) {
            delete ff;
            return nullptr;
        }
    } catch (const std::bad_alloc&) {
        delete ff;
        return nullptr;
    }
    if (FindNext(ff) != 0) {
        delete ff;
        return nullptr;
    }
    return ff;
}

int FindNext(FindHandle* ff) {
    if (!ff) return -1;
    FindHandle::State* s = ff->state.get();
    // A handle from a plain path has no state, and its single match was already delivered by
    // FindOpen.
    if (!s || !s->reader) return 1;
    DirEntry e;
    while (s->reader->Next(&e) > 0) {
        const char* n = e.name;
        // Names beginning with '.' are the hidden entries here.
        if (n[0] == '.' && !(s->attributes & FindHidden)) continue;
        // The type from the listing rules out entries before the costlier pattern match and Stat;
        // Admit then decides again on the stat result.
        if (e.type == DirEntry::Type::Other) continue;
        if (e.type == DirEntry::Type::Directory && !(s->attributes & FindSubdir)) continue;
        if (!WildMatch(s->pattern.c_str(), n)) continue;
        struct stat st;
        // An entry that cannot be examined, for instance one removed since it was listed, is
        // passed over and the search goes on.
        if (s->reader->Stat(n, &st) != 0) continue;
        if (Admit(ff, st, n, s->attributes)) return 0;
    }
    return 1;
}

void FindClose(FindHandle* ff) {
    delete ff;
}

FindHandle* FindInfo(const char* name, Env* env) {
    return FindOpen(name, 0, env);
}

// ---------------------------------------------------------------------------
// Files and directories

int fexist(const char* name, Env* env) {
    // FindPtr closes the handle on return, so the search leaves nothing open.
    FindPtr ff(FindOpen(name, 0, env));
    return ff ? 1 : 0;
}

long fsize(const char* name, Env* env) {
    FindPtr ff(FindOpen(name, 0, env));
    return ff ? long(ff->size) : -1;
}

int direxist(const char* path, Env* env) {
    if (!path) return 0;
    std::string dir(path);
    // Adding a slash and then removing one brings "dir" and "dir/" to the same form. The root is
    // answered in between, since stripping it would leave an empty path, which FindOpen turns
    // down.
    Add_Trailing(dir, '/');
    if (dir == "/") return 1;
    Strip_Trailing(dir, '/');
    FindPtr ff(FindOpen(dir.c_str(), FindReadOnly | FindHidden | FindSubdir, env));
    return ff && (ff->attribute & FindSubdir) ? 1 : 0;
}

// ---------------------------------------------------------------------------
// Separators and strings

char* Strip_Trailing(char* text, char c) {
    return StripLast(text, c);
}

char* Add_Trailing(char* text, char c) {
    // An empty text has no last character to compare, and len - 1 would wrap around.
    if (text && *text) {
        size_t len = std::strlen(text);
        if (text[len - 1] != c) {
            text[len] = c;
            text[len + 1] = '\0';
        }
    }
    return text;
}

std::string& Strip_Trailing(std::string& text, char c) {
    StripLast(text, c);
    return text;
}

std::string& Add_Trailing(std::string& text, char c) {
    if (!text.empty() && text.back() != c) text.push_back(c);
    return text;
}

const char* strocpy(char* dst, const char* src) {
    // memmove and not memcpy, because the two texts may overlap; the extra byte carries the NUL.
    std::memmove(dst, src, std::strlen(src) + 1);
    return src;
}

// ---------------------------------------------------------------------------
// Sorting and flushing

void qksort(int32_t* numbers, size_t count) {
    if (count > 1) std::sort(numbers, numbers + count);
}

void flush_handle2(int) {}

void flush_handle(FILE* stream) {
    // fflush with a null pointer would flush every open output stream, so null is filtered out
    // here.
    if (stream) fflush(stream);
}
