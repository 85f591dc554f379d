#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::platform::shell {

// One embedded file: its URL path ("/index.html") and its complete brotli stream.
// Rows of identical files point at the same stream.
struct AssetRow {
    std::string_view path;
    const unsigned char* data = nullptr;
    size_t size = 0;
};

struct Displacement {
    uint32_t d1 = 0;
    uint32_t d2 = 0;
};

enum class CspHashKind { Script, Style };

struct CspHash {
    CspHashKind kind = CspHashKind::Script;
    std::string_view value;  // "'sha256-<base64>'"
};

// The embedded UI: a perfect-hash index over its rows plus the hashes of its scripts.
// It is constant data generated at build time; lookups take no lock.
struct AssetTable {
    uint64_t seed = 0;
    std::span<const Displacement> displacements;
    std::span<const AssetRow> rows;  // in index order: each row sits at the slot its path hashes to
    std::span<const CspHash> script_hashes;

    // The row whose path is exactly `key`, or null.
    const AssetRow* find(std::string_view key) const;
    // The decompressed bytes of the file at `key`; nothing when absent or when its stream is
    // corrupt.
    std::optional<std::string> get(std::string_view key) const;
    // The script hash list followed by the page's own hashes (none are kept per page).
    std::vector<CspHash> csp_hashes(std::string_view page_path) const;
};

// Slot arithmetic of the index, shared by lookup and construction.
struct PathHashes {
    uint32_t g = 0;
    uint32_t f1 = 0;
    uint32_t f2 = 0;
};
PathHashes hash_path(uint64_t seed, std::string_view path);
uint32_t displace(uint32_t f1, uint32_t f2, uint32_t d1, uint32_t d2);

// Result of building the index: for each slot, the position of the key (in the input order) placed
// there.
struct PerfectHashIndex {
    uint64_t seed = 0;
    std::vector<Displacement> displacements;
    std::vector<size_t> slots;
};

// Builds the index over distinct keys, one bucket per five keys; seeds are tried in a fixed order,
// so the same key set always gives the same index.
PerfectHashIndex build_perfect_hash(const std::vector<std::string>& keys);

// Brotli stream to bytes through 4 KiB buffers; nothing when the stream is not a complete valid
// stream.
std::optional<std::string> brotli_decompress(std::span<const unsigned char> stream);
std::string brotli_compress(std::string_view bytes, int quality = 11);

}  // namespace kestrova::platform::shell
