// Writing beside: a new or rewritten file is written under a temporary name
// in the directory where it will live, and given its name only when it is
// complete, so that a stop or a failed write never leaves a file cut short
// under a name other programs read.
#ifndef NALO_MSGAPI_BESIDE_H
#define NALO_MSGAPI_BESIDE_H

#include <string>
#include <string_view>

#include "util/fd.h"

struct BesideFile {
    std::string path;
    Fd fd;
};

// Creates a temporary file, open for reading and writing, in `dir` (a
// directory name ending in '/', or "" for the current directory). Its name,
// ".msgapi-<pid>-<n>-<host>.tmp", is hidden, does not end in ".msg" and does
// not begin with a digit, so no scan takes it for a message or a base. An
// invalid fd (errno set) on failure.
BesideFile CreateBeside(Env* env, const std::string& dir);

// Whether a file name is one CreateBeside gives.
bool IsBesideName(std::string_view name);

// Removes the temporary files in `dir` that a stop left behind: those of a
// process on this host that no longer runs, and those nobody changed for a
// day (their writer, on another host or under a reused process id, is long
// gone: a writer keeps its file for one message). Failures are ignored.
void SweepBeside(Env* env, const std::string& dir);

// The directory part of `path`, ending in '/', or "" when it has none.
std::string DirectoryOf(const std::string& path);

#endif
