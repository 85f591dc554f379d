#pragma once

// Buffers that file reads land in. The kernel's copy from the page cache into a destination that
// does not share the source's place within a cache line is several times slower on some CPUs
// (those with fast short `rep movsb`, where the kernel uses it as it is): a block from `new` or
// `malloc` starts 16 bytes past a 64-byte boundary, so a whole file read into one lands 16 bytes
// off on every page. A buffer here starts on a 64-byte boundary, on a page boundary once it is
// large, and so a read of a file from its start, or from any offset at the same place within a
// cache line, gets the fast copy.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace kestrova::platform {

inline constexpr std::size_t kCacheLineBytes = 64;
inline constexpr std::size_t kPageBytes = 4096;
// From this capacity on a buffer starts on a page boundary.
inline constexpr std::size_t kPageAlignedFrom = std::size_t{64} << 10;

// The boundary a buffer of `capacity` bytes starts on.
constexpr std::size_t alignment_for(std::size_t capacity) {
    return capacity >= kPageAlignedFrom ? kPageBytes : kCacheLineBytes;
}

// From this size on, a block that `new` gives starts on a 64-byte boundary: this library puts
// its own `operator new` in front of the standard library's (in a program that has none of its
// own), so a large std::string's or vector's storage is such a block, and a file read straight
// into a string gets the fast copy with no buffer between. A cache line and not a page, because the
// copy needs no more, and because the C library would map every same-sized page-aligned block
// afresh (its bookkeeping for a large block trimmed to a page leaves the next such request just
// past the size it serves from the heap): each read would then fault in its pages anew.
inline constexpr std::size_t kAlignedNewFrom = std::size_t{64} << 10;

// Whether large blocks from `new` are aligned as above. A sanitizer's runtime keeps its own
// allocator (which pairs every block with the call that made it), so there blocks start
// wherever it puts them, and reads take the aligned chunk instead.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KESTROVA_ALIGNED_NEW 0
#else
#define KESTROVA_ALIGNED_NEW 1
#endif
inline constexpr bool kLargeNewBlocksAligned = KESTROVA_ALIGNED_NEW != 0;

// A move-only run of bytes whose first byte starts on alignment_for(capacity()). Growing keeps
// the content and the alignment; bytes past the size are never zero-filled. Allocation failure
// throws std::bad_alloc, as a std::string's would.
class AlignedBuffer {
  public:
    AlignedBuffer() noexcept = default;
    explicit AlignedBuffer(std::size_t capacity) { reserve(capacity); }
    AlignedBuffer(AlignedBuffer&& other) noexcept;
    AlignedBuffer& operator=(AlignedBuffer&& other) noexcept;
    AlignedBuffer(const AlignedBuffer&) = delete;
    AlignedBuffer& operator=(const AlignedBuffer&) = delete;
    ~AlignedBuffer();

    char* data() noexcept { return data_; }
    const char* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }
    std::size_t capacity() const noexcept { return capacity_; }
    bool empty() const noexcept { return size_ == 0; }
    std::string_view view() const noexcept { return {data_, size_}; }

    // Room for at least `n` bytes in all, the content kept. Grows at least twofold, so that
    // appending a byte at a time stays linear; never shrinks.
    void reserve(std::size_t n);
    // The size becomes `n`; new bytes hold whatever the memory held.
    void resize(std::size_t n);
    void clear() noexcept { size_ = 0; }

  private:
    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

// One read(2) of at most `most` bytes appended to `buf` (room is made first), a read cut short
// by a signal made again. The bytes read, 0 at the end of the file, or the errno of the read.
[[nodiscard]] std::expected<std::size_t, int> read_some(int fd, AlignedBuffer& buf,
                                                        std::size_t most);

// Looks at the bytes of a whole-file read as they arrive.
class ChunkVisitor {
  public:
    virtual void chunk(std::string_view bytes) = 0;

  protected:
    ~ChunkVisitor() = default;
};

// Reads `fd` from where it stands to its end, appending to `out`, but never more than `limit`
// bytes in all (a caller that must refuse a file past a cap asks for the cap and one byte more,
// and looks at the size). Every read lands at its file offset's place within a cache line: in
// the string's own storage when its free room starts there (a large string's storage starts on
// a cache line, see kAlignedNewFrom), else in an aligned chunk that is then appended (a small
// block from `new` starts 16 bytes off a cache line, and the copy out of a chunk still in the
// cache costs less than the kernel's copy into such a destination). With `each` the reads go a
// chunk's size at a time and it sees the bytes of every read while they are in the cache;
// without it a read into the string asks for all its free room. `size_hint`, the size the file
// showed, reserves the string once. The errno of a failed read, with `out` holding what came
// before it.
[[nodiscard]] std::expected<void, int> read_appending(int fd, std::string& out, std::uint64_t limit,
                                                      ChunkVisitor* each = nullptr,
                                                      std::uint64_t size_hint = 0);

}  // namespace kestrova::platform
