/*
 * Checks the aligned buffer, the two read functions and the replaced operator new by looking at
 * real addresses as well as contents. The file tests write patterned bytes into a scratch folder,
 * open the file, create the read log before the first read, and then compare both the bytes and
 * the logged destinations. The two larger read_appending tests take different paths: one starts
 * with text already in the string and so goes through the aligned chunk, the other starts with an
 * empty string and reads straight into its storage.
 */
#include "platform/aligned_buffer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "testing/read_log.h"
#include "testing/scratch_dir.h"

namespace {

using kestrova::platform::AlignedBuffer;

std::uintptr_t address(const void* p) {
    return reinterpret_cast<std::uintptr_t>(p);
}

// Bytes that differ from one place to the next, so a shifted or lost byte shows.
std::string pattern(std::size_t n, unsigned seed = 0) {
    std::string s(n, '\0');
    // With seed 0 the values run 0, 131, 11 and so on, repeating only after 251 places. As 251 is
    // prime, a slip by a cache line, a page or a chunk, all powers of two, cannot line up with the
    // repeat.
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed) % 251);
    return s;
}

// The numbers are written out here, so the check does not follow a change to the header's
// constants. The page rule goes by the capacity taken and not by the size asked for.
void expect_aligned(const AlignedBuffer& b, const std::string& what) {
    ASSERT_NE(b.data(), nullptr) << what;
    EXPECT_EQ(address(b.data()) % 64, 0u) << what;
    if (b.capacity() >= (std::size_t{64} << 10)) {
        EXPECT_EQ(address(b.data()) % 4096, 0u) << what;
    }
}

TEST(AlignedBuffer, StartsOnACacheLineAndOnAPageOnceLarge) {
    // The sizes sit on both sides of each rounding step. 65,535 is the subtle one: it is rounded
    // up to 65,536, and the alignment is then chosen from that capacity, so the block starts on a
    // page although the request was below the bound.
    for (const std::size_t n :
         {std::size_t{1}, std::size_t{15}, std::size_t{63}, std::size_t{64}, std::size_t{65},
          std::size_t{4095}, std::size_t{4096}, std::size_t{65535}, std::size_t{65536},
          std::size_t{65537}, std::size_t{1} << 20, (std::size_t{8} << 20) + 1}) {
        AlignedBuffer b(n);
        EXPECT_GE(b.capacity(), n) << n;
        EXPECT_EQ(b.size(), 0u) << n;
        expect_aligned(b, "capacity for " + std::to_string(n));
        // The whole capacity is there to write.
        std::memset(b.data(), 0x5a, b.capacity());
    }
    // A default buffer owns no block: its data is null, and the view of it must still be a valid
    // empty one.
    const AlignedBuffer none;
    EXPECT_EQ(none.capacity(), 0u);
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(none.view(), "");
}

TEST(AlignedBuffer, GrowingKeepsTheContentAndTheAlignment) {
    // Grown by resize and by reserve, in steps that cross the page-alignment bound.
    AlignedBuffer b;
    std::string want;
    std::size_t step = 1;
    unsigned seed = 0;
    while (want.size() < (std::size_t{3} << 20)) {
        const std::string more = pattern(step, seed++);
        const std::size_t old = b.size();
        // Every second round makes the room beforehand, so the resize below only moves the size;
        // in the other rounds resize has to grow the block itself.
        if (seed % 2 == 0) b.reserve(old + more.size());
        b.resize(old + more.size());
        // resize leaves the new bytes unset, so they are filled before the view is compared.
        std::memcpy(b.data() + old, more.data(), more.size());
        want += more;
        expect_aligned(b, "size " + std::to_string(b.size()));
        ASSERT_GE(b.capacity(), b.size());
        ASSERT_EQ(b.view(), want) << "after growing to " << want.size();
        step = step * 3 + 7;
    }
    // Shrinking the size keeps the room and the bytes before the new end.
    const std::size_t cap = b.capacity();
    b.resize(100);
    EXPECT_EQ(b.capacity(), cap);
    EXPECT_EQ(b.view(), want.substr(0, 100));
    b.clear();
    EXPECT_TRUE(b.empty());
    EXPECT_EQ(b.capacity(), cap);
}

TEST(AlignedBuffer, MovesHandTheBlockOver) {
    AlignedBuffer a(1000);
    a.resize(3);
    std::memcpy(a.data(), "abc", 3);
    // The address is kept to prove that a move passes on the same block and copies nothing.
    const char* block = a.data();
    AlignedBuffer b(std::move(a));
    EXPECT_EQ(b.data(), block);
    EXPECT_EQ(b.view(), "abc");
    EXPECT_EQ(a.data(), nullptr);  // NOLINT(bugprone-use-after-move): moved-from is empty
    EXPECT_EQ(a.capacity(), 0u);
    // c already owns a block, so the assignment has to free that one before it takes over b's.
    AlignedBuffer c(10);
    c = std::move(b);
    EXPECT_EQ(c.data(), block);
    EXPECT_EQ(c.view(), "abc");
}

TEST(AlignedBuffer, ReadSomeAppendsOneRead) {
    kestrova::testing::ScratchDir dir;
    const auto file = dir.path() / "f";
    const std::string text = pattern(10'000);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is opened for reading.
    std::ofstream(file, std::ios::binary) << text;
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    AlignedBuffer b;
    kestrova::testing::ReadLog log;
    auto n = kestrova::platform::read_some(fd, b, 4096);
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(*n, 4096u);
    // Asking for more than is left is no error: the read gives the remaining 5,904 bytes, and the
    // size grows by that count and not by the 100,000 asked for.
    n = kestrova::platform::read_some(fd, b, 100'000);
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(*n, text.size() - 4096);
    n = kestrova::platform::read_some(fd, b, 100);
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(*n, 0u);
    EXPECT_EQ(b.view(), text);
    ::close(fd);
    const auto reads = log.of(file);
    ASSERT_EQ(reads.size(), 3u);
    // Only the first read starts at the block's beginning. The third one lands 10,000 bytes in,
    // which is no multiple of 64.
    EXPECT_EQ(reads[0].destination % 64, 0u);
    // A bad handle gives its errno.
    EXPECT_EQ(kestrova::platform::read_some(-1, b, 10), std::unexpected(EBADF));
}

// Copies each chunk, because the view may point into a buffer that the next read overwrites.
// Joined together, the chunks must equal what was appended.
struct Seen final : kestrova::platform::ChunkVisitor {
    std::string bytes;
    void chunk(std::string_view b) override { bytes += b; }
};

TEST(AlignedBuffer, ReadAppendingLandsEveryReadAligned) {
    kestrova::testing::ScratchDir dir;
    constexpr std::size_t kChunk = std::size_t{128} << 10;
    struct Case {
        std::size_t size;
        std::uint64_t limit;
        std::uint64_t hint;
        off_t start;  // where the handle stands when the read begins
    };
    for (const Case& c : {
             Case{0, UINT64_MAX, 0, 0}, Case{1, UINT64_MAX, 1, 0},
             Case{100, UINT64_MAX, 0, 0},  // no size known: the chunk's full size asked
             Case{kChunk - 1, UINT64_MAX, kChunk - 1, 0}, Case{kChunk, UINT64_MAX, kChunk, 0},
             Case{kChunk + 1, UINT64_MAX, kChunk + 1, 0},
             Case{(std::size_t{3} << 20) + 5, UINT64_MAX, (std::size_t{3} << 20) + 5, 0},
             Case{(std::size_t{3} << 20) + 5, 1000, 0, 0},  // a cap below the size
             Case{(std::size_t{1} << 20), (std::size_t{1} << 20) + 1, 100, 0},  // grew since
             Case{300'000, UINT64_MAX, 300'000, 13},  // from the middle of a cache line
         }) {
        const std::string what = "size " + std::to_string(c.size) + ", limit " +
                                 std::to_string(c.limit) + ", from " + std::to_string(c.start);
        const auto file = dir.path() / ("f" + std::to_string(c.size) + "-" +
                                        std::to_string(c.limit) + "-" + std::to_string(c.start));
        const std::string text = pattern(c.size, static_cast<unsigned>(c.size));
        std::ofstream(file, std::ios::binary) << text;
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::lseek(fd, c.start, SEEK_SET), c.start);
        // The text already there must survive. Its five bytes also put the free room off the
        // boundary when a file is read from its start, so those reads go through the chunk.
        std::string out = "kept:";
        Seen seen;
        kestrova::testing::ReadLog log;
        const auto r = kestrova::platform::read_appending(fd, out, c.limit, &seen, c.hint);
        ::close(fd);
        ASSERT_TRUE(r.has_value()) << what;
        // substr stops at the end of the text, so the case that starts at 13 expects 299,987 bytes
        // although the count passed is 300,000.
        const std::string want =
            text.substr(static_cast<std::size_t>(c.start),
                        static_cast<std::size_t>(std::min<std::uint64_t>(c.limit, c.size)));
        EXPECT_EQ(out, "kept:" + want) << what;
        EXPECT_EQ(seen.bytes, want) << what;
        EXPECT_EQ(log.misplaced(file), "") << what;
    }
}

TEST(AlignedBuffer, LargeBlocksFromNewStartOnACacheLine) {
    if (!kestrova::platform::kLargeNewBlocksAligned) {
        GTEST_SKIP() << "the sanitizer's allocator places blocks";
    }
    constexpr std::size_t kFrom = kestrova::platform::kAlignedNewFrom;
    // Kept alive together, so that no block is simply the one before it given back.
    std::vector<std::string> strings;
    std::vector<std::vector<char>> vectors;
    // Up to one past the size the C library always maps on its own.
    for (const std::size_t n : {kFrom, kFrom + 17, std::size_t{1} << 20, (std::size_t{8} << 20) + 1,
                                (std::size_t{33} << 20) + 3}) {
        strings.emplace_back().reserve(n);
        EXPECT_EQ(address(strings.back().data()) % 64, 0u) << "string of " << n;
        vectors.emplace_back().reserve(n);
        EXPECT_EQ(address(vectors.back().data()) % 64, 0u) << "vector of " << n;
    }
    auto* array = new char[kFrom * 3];
    EXPECT_EQ(address(array) % 64, 0u);
    delete[] array;
    // The no-throw form has to reach the same replaced operator new as the plain array form above.
    auto* nothrow = new (std::nothrow) char[kFrom * 5];
    ASSERT_NE(nothrow, nullptr);
    EXPECT_EQ(address(nothrow) % 64, 0u);
    delete[] nothrow;
}

TEST(AlignedBuffer, ReadAppendingReadsStraightIntoALargeString) {
    if (!kestrova::platform::kLargeNewBlocksAligned) {
        GTEST_SKIP() << "the sanitizer's allocator places blocks";
    }
    kestrova::testing::ScratchDir dir;
    constexpr std::size_t kChunk = std::size_t{128} << 10;
    struct Case {
        std::size_t size;
        std::uint64_t limit;
        std::uint64_t hint;
        bool visitor;
        std::size_t most_reads;  // with the one that finds the end
    };
    // Three MiB and 5 bytes make 24 full chunks, one read of 5 bytes and one that finds the end,
    // so 26. Under the cap of 300,000 the visitor sees 131,072, 131,072 and 37,856 bytes; the loop
    // then stops at the limit, with no read to find the end.
    for (const Case& c : {
             // Without a visitor the whole file comes in one read.
             Case{(std::size_t{3} << 20) + 5, UINT64_MAX, (std::size_t{3} << 20) + 5, false, 2},
             Case{kChunk * 2, UINT64_MAX, kChunk * 2, false, 2},
             // With one, a chunk at a time.
             Case{(std::size_t{3} << 20) + 5, UINT64_MAX, (std::size_t{3} << 20) + 5, true, 26},
             // A cap below the size: no more is read than it.
             Case{std::size_t{1} << 20, 300'000, std::size_t{1} << 20, false, 1},
             Case{std::size_t{1} << 20, 300'000, std::size_t{1} << 20, true, 3},
         }) {
        const std::string what = "size " + std::to_string(c.size) + ", limit " +
                                 std::to_string(c.limit) + (c.visitor ? ", seen" : "");
        const auto file = dir.path() / ("f" + std::to_string(c.size) + "-" +
                                        std::to_string(c.limit) + (c.visitor ? "-seen" : ""));
        const std::string text = pattern(c.size, static_cast<unsigned>(c.size));
        std::ofstream(file, std::ios::binary) << text;
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        std::string out;
        Seen seen;
        kestrova::testing::ReadLog log;
        const auto r = kestrova::platform::read_appending(fd, out, c.limit,
                                                          c.visitor ? &seen : nullptr, c.hint);
        ::close(fd);
        ASSERT_TRUE(r.has_value()) << what;
        const std::string want = text.substr(0, std::min<std::size_t>(c.size, c.limit));
        EXPECT_EQ(out, want) << what;
        if (c.visitor) {
            EXPECT_EQ(seen.bytes, want) << what;
        }
        // The address is taken after the reading, so this holds only if the string never moved;
        // the hint reserved its room beforehand.
        EXPECT_EQ(log.not_in(file, out.data()), "") << what;
        EXPECT_LE(log.of(file).size(), c.most_reads) << what;
    }
}

TEST(AlignedBuffer, ReadAppendingGivesTheReadsErrno) {
    kestrova::testing::ScratchDir dir;
    std::string out;
    // A folder opened for reading fails at its first read.
    const int fd = ::open(dir.path().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The errno must come back unchanged, and as no byte arrived before the failure, the string
    // stays empty.
    EXPECT_EQ(kestrova::platform::read_appending(fd, out, UINT64_MAX), std::unexpected(EISDIR));
    ::close(fd);
    EXPECT_EQ(out, "");
}

}  // namespace
