#include "platform/aligned_buffer.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace kestrova::platform {

namespace {

// The capacity actually taken for a wish of `n` bytes: whole cache lines, whole pages once the
// block is page-aligned (aligned_alloc wants a multiple of the alignment, and the rest of the
// last page would be there anyway).
std::size_t rounded(std::size_t n) {
    const std::size_t a = alignment_for(n);
    if (n > SIZE_MAX - a) throw std::bad_alloc();
    return (n + a - 1) / a * a;
}

// The chunk a whole-file read goes through: small enough to stay in a core's own cache while
// it is appended and looked at, large enough that the calls cost nothing beside the copy.
constexpr std::size_t kChunkBytes = std::size_t{128} << 10;

// One read(2) of `n` bytes at `to`, a read cut short by a signal made again.
std::expected<std::size_t, int> read_into(int fd, char* to, std::size_t n) {
    ssize_t got;
    do {
        got = ::read(fd, to, n);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return std::unexpected(errno);
    return static_cast<std::size_t>(got);
}

std::uintptr_t address(const char* p) {
    return reinterpret_cast<std::uintptr_t>(p);
}

}  // namespace

AlignedBuffer::AlignedBuffer(AlignedBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

AlignedBuffer& AlignedBuffer::operator=(AlignedBuffer&& other) noexcept {
    if (this != &other) {
        std::free(data_);
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
}

AlignedBuffer::~AlignedBuffer() {
    std::free(data_);
}

void AlignedBuffer::reserve(std::size_t n) {
    if (n <= capacity_) return;
    const std::size_t cap = rounded(std::max(n, capacity_ <= SIZE_MAX / 2 ? capacity_ * 2 : n));
    auto* grown = static_cast<char*>(std::aligned_alloc(alignment_for(cap), cap));
    if (grown == nullptr) throw std::bad_alloc();
    if (size_ > 0) std::memcpy(grown, data_, size_);
    std::free(data_);
    data_ = grown;
    capacity_ = cap;
}

void AlignedBuffer::resize(std::size_t n) {
    reserve(n);
    size_ = n;
}

std::expected<std::size_t, int> read_some(int fd, AlignedBuffer& buf, std::size_t most) {
    if (buf.capacity() - buf.size() < most) buf.reserve(buf.size() + most);
    auto n = read_into(fd, buf.data() + buf.size(), most);
    if (n) buf.resize(buf.size() + *n);
    return n;
}

std::expected<void, int> read_appending(int fd, std::string& out, std::uint64_t limit,
                                        ChunkVisitor* each, std::uint64_t size_hint) {
    // The whole file and the read that finds its end, in one string allocation.
    const std::uint64_t expected = std::min(limit, size_hint + 1);
    if (expected > out.capacity() - out.size()) {
        out.reserve(out.size() + static_cast<std::size_t>(expected));
    }
    const auto most =
        static_cast<std::size_t>(std::clamp<std::uint64_t>(expected, kPageBytes, kChunkBytes));
    // Made only once a read cannot land in the string itself.
    AlignedBuffer chunk;
    // Where the handle stands; a pipe has no place, and no page cache to copy from.
    const off_t start = ::lseek(fd, 0, SEEK_CUR);
    const auto from = static_cast<std::uint64_t>(start < 0 ? 0 : start);
    std::uint64_t got = 0;
    while (got < limit) {
        const std::uint64_t left = limit - got;
        const std::size_t old = out.size();
        const std::size_t room = out.capacity() - old;
        std::string_view bytes;
        if (room > 0 && (address(out.data() + old) - (from + got)) % kCacheLineBytes == 0) {
            // Straight into the string's free room. Without a visitor the whole room is asked
            // at once, as a plain read loop would; with one, a chunk's worth, so that the
            // visitor finds the bytes still in the cache.
            const std::size_t step = each != nullptr ? std::min(room, most) : room;
            const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(step, left));
            std::expected<std::size_t, int> n = 0;
            out.resize_and_overwrite(old + want, [&](char* p, std::size_t) noexcept {
                n = read_into(fd, p + old, want);
                return old + n.value_or(0);
            });
            if (!n) return std::unexpected(n.error());
            bytes = std::string_view(out).substr(old, *n);
        } else {
            if (chunk.capacity() == 0) chunk.reserve(most + kCacheLineBytes);
            // Room before the landing point, so that each read lands at its file offset's place
            // within a cache line even after a short read.
            const auto pad = static_cast<std::size_t>((from + got) % kCacheLineBytes);
            chunk.resize(pad);
            auto n =
                read_some(fd, chunk, static_cast<std::size_t>(std::min<std::uint64_t>(most, left)));
            if (!n) return std::unexpected(n.error());
            bytes = chunk.view().substr(pad);
            out.append(bytes);
        }
        if (bytes.empty()) break;
        if (each != nullptr) each->chunk(bytes);
        got += bytes.size();
    }
    return {};
}

}  // namespace kestrova::platform
