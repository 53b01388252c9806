// Address parser, file tests, directory search, separators, sorting, flush.
#include "helpers.h"

struct FindHandle::State {};
FindHandle::FindHandle() = default;
FindHandle::~FindHandle() = default;

void Parse_NetNode(const char*, uint16_t*, uint16_t*, uint16_t*, uint16_t*) {}
void ParseNN(const char*, uint16_t*, uint16_t*, uint16_t*, uint16_t*, uint16_t) {}
int fexist(const char*) {
    return 0;
}
long fsize(const char*) {
    return -1;
}
int direxist(const char*) {
    return 0;
}
char* Strip_Trailing(char* text, char) {
    return text;
}
char* Add_Trailing(char* text, char) {
    return text;
}
std::string& Strip_Trailing(std::string& text, char) {
    return text;
}
std::string& Add_Trailing(std::string& text, char) {
    return text;
}
const char* strocpy(char*, const char* src) {
    return src;
}
FindHandle* FindOpen(const char*, uint16_t) {
    return nullptr;
}
int FindNext(FindHandle*) {
    return -1;
}
void FindClose(FindHandle* ff) {
    delete ff;
}
FindHandle* FindInfo(const char* name) {
    return FindOpen(name, 0);
}
void qksort(int32_t*, size_t) {}
void flush_handle2(int) {}
void flush_handle(FILE* stream) {
    fflush(stream);
}
