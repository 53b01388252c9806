// Reading files through a mapping (Env::Map) instead of read(2): the kernel
// then copies nothing, and a scan pays for the bytes it looks at only.
//
// A mapped file may be cut short by another program (a packer truncating
// the data file) while it is mapped; touching a page past the new end
// raises SIGBUS. Every read of a mapping therefore goes through
// CopyFromMapping, which turns that signal into a failed copy. SIGBUS from
// anywhere else goes to the handler the program had before (its default
// action, unless it set one).
#ifndef NALO_UTIL_MAPPING_H
#define NALO_UTIL_MAPPING_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

class Env;

// Copies n bytes from `src`, which lies in a mapping, to `dst`: false when
// the file beneath was cut short (dst then holds part of the bytes at most).
[[nodiscard]] bool CopyFromMapping(void* dst, const void* src, std::size_t n);

// A part of an open file mapped for reading: [offset, offset + size()) of
// the file at data(). Empty when nothing is mapped.
class MappedRange {
  public:
    MappedRange() = default;
    ~MappedRange() { Drop(); }
    MappedRange(const MappedRange&) = delete;
    MappedRange& operator=(const MappedRange&) = delete;

    // Maps `length` bytes of `fd` from `offset` (any offset): false with
    // errno when the Env cannot map them; what was mapped before is let go
    // either way.
    bool Map(Env* env, int fd, uint64_t offset, std::size_t length);
    void Drop();

    const uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }
    uint64_t offset() const { return offset_; }
    bool empty() const { return size_ == 0; }

  private:
    Env* env_ = nullptr;
    const void* base_ = nullptr;  // what Env::Map gave, page aligned
    std::size_t base_length_ = 0;
    const uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    uint64_t offset_ = 0;
};

#endif
