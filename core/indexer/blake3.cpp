/*
 * Input is cut into 1024-byte chunks of 64-byte blocks, and each block is compressed into the
 * running chaining value of its chunk. Values of finished chunks go to a stack, where equal-sized
 * subtrees are merged into parent nodes. The newest block stays buffered until more input arrives,
 * because the flags for the last block and the root can be set only once the input is known to
 * have ended. Finalizing folds the buffered block with the stacked subtrees into one root.
 */
#include "core/indexer/blake3.h"

#include <cstring>

namespace kestrova::core {
namespace {

constexpr std::size_t kBlockLen = 64;
constexpr std::size_t kChunkLen = 1024;

constexpr std::uint32_t kChunkStart = 1u << 0;
constexpr std::uint32_t kChunkEnd = 1u << 1;
constexpr std::uint32_t kParent = 1u << 2;
constexpr std::uint32_t kRoot = 1u << 3;

constexpr std::array<std::uint32_t, 8> kIv = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                              0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};

constexpr std::array<std::uint8_t, 16> kPermutation = {2, 6,  3,  10, 7, 0,  4,  13,
                                                       1, 11, 12, 5,  9, 14, 15, 8};

inline std::uint32_t rotr(std::uint32_t w, int c) {
    // The count must lie between 1 and 31, since a shift by 32 is undefined; the callers here use
    // 16, 12, 8 and 7.
    return (w >> c) | (w << (32 - c));
}

inline void g(std::uint32_t* s, int a, int b, int c, int d, std::uint32_t mx, std::uint32_t my) {
    s[a] = s[a] + s[b] + mx;
    s[d] = rotr(s[d] ^ s[a], 16);
    s[c] = s[c] + s[d];
    s[b] = rotr(s[b] ^ s[c], 12);
    s[a] = s[a] + s[b] + my;
    s[d] = rotr(s[d] ^ s[a], 8);
    s[c] = s[c] + s[d];
    s[b] = rotr(s[b] ^ s[c], 7);
}

// Seen as a 4 by 4 matrix, the state is mixed by columns in the first four calls and by diagonals
// in the last four. Each message word enters once per round.
inline void round_fn(std::uint32_t* s, const std::uint32_t* m) {
    g(s, 0, 4, 8, 12, m[0], m[1]);
    g(s, 1, 5, 9, 13, m[2], m[3]);
    g(s, 2, 6, 10, 14, m[4], m[5]);
    g(s, 3, 7, 11, 15, m[6], m[7]);
    g(s, 0, 5, 10, 15, m[8], m[9]);
    g(s, 1, 6, 11, 12, m[10], m[11]);
    g(s, 2, 7, 8, 13, m[12], m[13]);
    g(s, 3, 4, 9, 14, m[14], m[15]);
}

// The full 16-word output of one compression.
std::array<std::uint32_t, 16> compress(const std::array<std::uint32_t, 8>& cv,
                                       const std::uint8_t* block, std::uint64_t counter,
                                       std::uint32_t block_len, std::uint32_t flags) {
    std::uint32_t m[16];
    for (int i = 0; i < 16; ++i) {
        const std::uint8_t* p = block + 4 * i;
        // Building the word by shifts makes it little-endian on every host and needs no alignment
        // of the block: bytes 01 02 00 00 give 0x0201.
        m[i] = std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
               std::uint32_t{p[3]} << 24;
    }
    std::uint32_t s[16] = {cv[0],
                           cv[1],
                           cv[2],
                           cv[3],
                           cv[4],
                           cv[5],
                           cv[6],
                           cv[7],
                           kIv[0],
                           kIv[1],
                           kIv[2],
                           kIv[3],
                           static_cast<std::uint32_t>(counter),
                           static_cast<std::uint32_t>(counter >> 32),
                           block_len,
                           flags};
    for (int r = 0; r < 7; ++r) {
        round_fn(s, m);
        // The seventh round is the last, so no reordered message is needed after it.
        if (r == 6) break;
        std::uint32_t permuted[16];
        // The reordering goes through a second array, because writing into m directly would
        // overwrite words that are still to be read.
        for (int i = 0; i < 16; ++i) permuted[i] = m[kPermutation[i]];
        std::memcpy(m, permuted, sizeof m);
    }
    std::array<std::uint32_t, 16> out;
    for (int i = 0; i < 8; ++i) {
        // These first eight words serve as the chaining value, or as the digest when the root flag
        // is set.
        out[i] = s[i] ^ s[i + 8];
        out[i + 8] = s[i + 8] ^ cv[i];
    }
    return out;
}

std::array<std::uint32_t, 8> first_eight(const std::array<std::uint32_t, 16>& words) {
    std::array<std::uint32_t, 8> cv;
    std::memcpy(cv.data(), words.data(), sizeof cv);
    return cv;
}

// What is left to compress at the end: a chunk's last block or a parent node.
struct Output {
    std::array<std::uint32_t, 8> cv;
    std::array<std::uint8_t, kBlockLen> block;
    std::uint64_t counter;
    std::uint32_t block_len;
    std::uint32_t flags;

    // Compresses without the root flag, so the result is fit only as input to a parent; finalize
    // adds the flag itself for the last compression.
    std::array<std::uint32_t, 8> chaining_value() const {
        return first_eight(compress(cv, block.data(), counter, block_len, flags));
    }
};

// The left child fills bytes 0 to 31 and the right child bytes 32 to 63, so swapping the arguments
// changes the hash. Parents always start from kIv with counter 0.
Output parent_output(const std::array<std::uint32_t, 8>& left,
                     const std::array<std::uint32_t, 8>& right) {
    Output out{kIv, {}, 0, static_cast<std::uint32_t>(kBlockLen), kParent};
    for (int i = 0; i < 8; ++i) {
        for (int b = 0; b < 4; ++b) {
            out.block[4 * i + b] = static_cast<std::uint8_t>(left[i] >> (8 * b));
            out.block[32 + 4 * i + b] = static_cast<std::uint8_t>(right[i] >> (8 * b));
        }
    }
    return out;
}

}  // namespace

Hasher::Hasher() {
    // The chaining value is the one chunk field without a default, so it has to be set here and
    // again whenever update starts a new chunk.
    chunk_.cv = kIv;
}

// The count includes the chunk being pushed and must not be zero, or the loop would never end.
// With 3 chunks (binary 11) nothing merges; with 4 (binary 100) the new value joins chunk 3, then
// the parent of chunks 1 and 2, leaving one entry.
void Hasher::push_chunk_cv(std::array<std::uint32_t, 8> cv, std::uint64_t total_chunks) {
    // Each trailing zero bit of the chunk count closes one complete subtree.
    while ((total_chunks & 1) == 0) {
        // The popped entry covers earlier input, so it goes on the left.
        cv = parent_output(stack_[--stack_len_], cv).chaining_value();
        total_chunks >>= 1;
    }
    stack_[stack_len_++] = cv;
}

// Calls may split the input anywhere without changing the digest, and an empty view changes
// nothing.
void Hasher::update(std::string_view bytes) {
    const auto* in = reinterpret_cast<const std::uint8_t*>(bytes.data());
    std::size_t left = bytes.size();
    while (left > 0) {
        // This test must precede the plain block test: the sixteenth block also has a full buffer,
        // and would otherwise be compressed without kChunkEnd.
        if (chunk_.len() == kChunkLen) {
            // The chunk is full and more input follows, so it is not the last one.
            const std::uint32_t flags =
                kChunkEnd | (chunk_.blocks_compressed == 0 ? kChunkStart : 0);
            const auto cv = first_eight(
                compress(chunk_.cv, chunk_.block.data(), chunk_.counter, chunk_.block_len, flags));
            const std::uint64_t total = chunk_.counter + 1;
            push_chunk_cv(cv, total);
            chunk_ = ChunkState{};
            chunk_.cv = kIv;
            chunk_.counter = total;
        }
        if (chunk_.block_len == kBlockLen) {
            const std::uint32_t flags = chunk_.blocks_compressed == 0 ? kChunkStart : 0;
            chunk_.cv = first_eight(
                compress(chunk_.cv, chunk_.block.data(), chunk_.counter, kBlockLen, flags));
            ++chunk_.blocks_compressed;
            // Compression reads all 64 bytes whatever the block length, so stale bytes must be
            // cleared for a short last block to end in zeros.
            chunk_.block.fill(0);
            chunk_.block_len = 0;
        }
        // The buffer has room here, so at least one byte is taken and the loop advances. An input
        // of 100 bytes is taken as 64, then 36.
        const std::size_t take = std::min(kBlockLen - chunk_.block_len, left);
        std::memcpy(chunk_.block.data() + chunk_.block_len, in, take);
        chunk_.block_len = static_cast<std::uint8_t>(chunk_.block_len + take);
        in += take;
        left -= take;
    }
}

// Works on copies, so hashing can continue afterwards. Empty input is still compressed, as one
// zero block of length 0.
std::array<std::uint8_t, kOutLen> Hasher::finalize() const {
    Output out{chunk_.cv, chunk_.block, chunk_.counter, chunk_.block_len,
               kChunkEnd | (chunk_.blocks_compressed == 0 ? kChunkStart : 0)};
    // Goes from the newest subtree to the oldest, each being the left sibling of everything hashed
    // after it.
    for (std::size_t i = stack_len_; i > 0; --i) {
        out = parent_output(stack_[i - 1], out.chaining_value());
    }
    // Counter 0 is right in both cases: a root that is a parent uses 0, and a root that is a chunk
    // is chunk 0.
    const auto words = compress(out.cv, out.block.data(), 0, out.block_len, out.flags | kRoot);
    std::array<std::uint8_t, kOutLen> digest;
    for (int i = 0; i < 8; ++i) {
        for (int b = 0; b < 4; ++b)
            digest[4 * i + b] = static_cast<std::uint8_t>(words[i] >> (8 * b));
    }
    return digest;
}

std::array<std::uint8_t, kOutLen> hash(std::string_view bytes) {
    Hasher h;
    h.update(bytes);
    return h.finalize();
}

std::string hash_hex(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    const auto digest = hash(bytes);
    std::string out(2 * kOutLen, '0');
    for (std::size_t i = 0; i < kOutLen; ++i) {
        // The high half of the byte comes first, so 0xAF is written as "af".
        out[2 * i] = kDigits[digest[i] >> 4];
        out[2 * i + 1] = kDigits[digest[i] & 15];
    }
    return out;
}

}  // namespace kestrova::core
