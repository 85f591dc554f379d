#pragma once

// Where a test program's own reads land. Linking this puts a read(2) of its own in front of the
// C library's for the program's code (the libraries under test included): each call is noted
// while a ReadLog is alive, then made as the system call itself. A test thus sees the very
// destination the kernel copied a file into, through no hook in the code under test.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace kestrova::testing {

struct ReadCall {
    std::uintptr_t destination = 0;
    std::int64_t offset = 0;  // the file offset the read started at
    std::size_t asked = 0;
    std::int64_t result = 0;  // bytes read, or -1
};

// Notes the reads made while it lives (one at a time).
class ReadLog {
  public:
    ReadLog();
    ~ReadLog();
    ReadLog(const ReadLog&) = delete;
    ReadLog& operator=(const ReadLog&) = delete;

    // The reads of the file `file` (matched by device and inode), in call order.
    std::vector<ReadCall> of(const std::filesystem::path& file) const;

    // Empty when `file` was read and every read of it landed at its file offset's place within
    // a cache line (the file's first byte on a 64-byte boundary), where the kernel copies
    // fastest; else what went otherwise, for a failure message.
    std::string misplaced(const std::filesystem::path& file) const;

    // Empty when `file` was read and every read of it landed in the block that holds the file
    // from `first` on (its byte at offset k at first + k), so that no copy of the bytes was made
    // after the kernel's; else where a read landed instead.
    std::string not_in(const std::filesystem::path& file, const char* first) const;
};

}  // namespace kestrova::testing
