#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The BLAKE3 hash (unkeyed, 32-byte output): the content hash of indexed files. A portable
// implementation of the published algorithm; it hashes one block at a time, which is far
// below the cost of parsing the same text.
namespace kestrova::core {

inline constexpr std::size_t kOutLen = 32;

class Hasher {
  public:
    Hasher();
    void update(std::string_view bytes);
    std::array<std::uint8_t, kOutLen> finalize() const;

  private:
    struct ChunkState {
        std::array<std::uint32_t, 8> cv;
        std::uint64_t counter = 0;
        std::array<std::uint8_t, 64> block{};
        std::uint8_t block_len = 0;
        std::uint8_t blocks_compressed = 0;
        std::size_t len() const { return 64 * std::size_t{blocks_compressed} + block_len; }
    };

    void push_chunk_cv(std::array<std::uint32_t, 8> cv, std::uint64_t total_chunks);

    ChunkState chunk_;
    std::array<std::array<std::uint32_t, 8>, 54> stack_{};  // 2^54 chunks is beyond any input
    std::size_t stack_len_ = 0;
};

// The digest of `bytes`.
std::array<std::uint8_t, kOutLen> hash(std::string_view bytes);

// The digest of `bytes` as 64 lowercase hexadecimal digits.
std::string hash_hex(std::string_view bytes);

}  // namespace kestrova::core
