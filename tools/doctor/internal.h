// What the doctor's parts for the different formats share: whole-file
// reads, the names of kept old files, and new files written beside.
#ifndef NALO_TOOLS_DOCTOR_INTERNAL_H
#define NALO_TOOLS_DOCTOR_INTERNAL_H

#include <sys/types.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "beside.h"

class Env;

namespace doctor::internal {

using Bytes = std::vector<uint8_t>;
// (extension, bytes) of the files a repair or pack writes anew.
using NewFiles = std::vector<std::pair<std::string, const Bytes*>>;

// A loop over many entries reports this many and then how many more.
constexpr int kMaxPerKind = 10;

std::string Hex(uint32_t v);
std::string Num(uint64_t v);
// `what`, a colon and the text of errno (or of the last size LoadWhole
// refused, for EFBIG).
std::string Why(const std::string& what);

// The doctor reads each file of a base whole, and only a file whose size
// exceeds the bytes it holds on disk by no more than this: what it allocates
// for a base is what the files hold plus this window a file (and what it
// builds from those bytes), whatever a sparse or lying file claims.
constexpr uint64_t kHoleWindow = 16u << 20;

// Reads a whole file. 0; 1 when it does not exist; -1 with errno (EFBIG for
// a file beyond the window above, which Why() then describes).
int LoadWhole(Env* env, const std::string& path, Bytes* out);

// The name under which a live file stays while its replacement is checked.
std::string Backup(const std::string& path);
bool Exists(Env* env, const std::string& path);
ino_t Inode(Env* env, const std::string& path);
int LinkFile(Env* env, const std::string& from, const std::string& to);

// Why a repair or pack may not begin: a file of the base is open for
// writing in another program; "" when none is.
std::string OpenForWritingElsewhere(Env* env, const std::string& name,
                                    std::initializer_list<const char*> exts);

// Why a repair or pack may not begin: an earlier one kept old files of
// the base (of the extensions `exts`); "" when none is left.
std::string KeptOldFiles(Env* env, const std::string& name,
                         std::initializer_list<const char*> exts);

// Writes each of `files` beside the base `name` into a file of its own
// (in `made`, in the same order), with the live file's permissions: "" or
// why not, with nothing left behind.
std::string WriteNewFiles(Env* env, const std::string& name, const NewFiles& files,
                          std::vector<BesideFile>* made);
// Removes the files WriteNewFiles made.
void DropNewFiles(Env* env, std::vector<BesideFile>* made);

}  // namespace doctor::internal

#endif
