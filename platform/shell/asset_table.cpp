/*
 * Finds embedded files by path through a perfect hash and unpacks their brotli streams.
 * build_perfect_hash chooses a seed and one displacement pair per bucket so that no two keys share
 * a slot; AssetTable::find repeats the same arithmetic with hash_path and displace to reach a
 * single row. The two sides must therefore agree exactly on the hash, the formula and both moduli,
 * or lookups miss. brotli_compress and brotli_decompress are the two directions of the stored
 * format.
 */
#include "platform/shell/asset_table.h"

#include <brotli/decode.h>
#include <brotli/encode.h>

#include <algorithm>
#include <numeric>

#include "platform/shell/siphash.h"

namespace kestrova::platform::shell {

// Splits one 128-bit hash into three numbers: g picks the bucket, f1 and f2 go into the slot
// formula.
PathHashes hash_path(uint64_t seed, std::string_view path) {
    const Hash128 h = siphash13_128(0, seed, path);
    return PathHashes{static_cast<uint32_t>(h.h1 >> 32), static_cast<uint32_t>(h.h1),
                      static_cast<uint32_t>(h.h2)};
}

// With f1 = 3, f2 = 4, d1 = 2 and d2 = 1 the result is 1 + 6 + 4 = 11, which in a table of 10 rows
// means slot 1.
uint32_t displace(uint32_t f1, uint32_t f2, uint32_t d1, uint32_t d2) {
    // Wrapping 32-bit arithmetic on purpose.
    return d2 + f1 * d1 + f2;
}

const AssetRow* AssetTable::find(std::string_view key) const {
    // Also guards the two remainders below against division by zero.
    if (rows.empty() || displacements.empty()) return nullptr;
    const PathHashes h = hash_path(seed, key);
    const Displacement& d = displacements[h.g % displacements.size()];
    const AssetRow& row = rows[displace(h.f1, h.f2, d.d1, d.d2) % rows.size()];
    // A path that is not in the table still hashes to some row, so the stored path has to be
    // compared.
    return row.path == key ? &row : nullptr;
}

std::optional<std::string> AssetTable::get(std::string_view key) const {
    const AssetRow* row = find(key);
    if (row == nullptr) return std::nullopt;
    return brotli_decompress({row->data, row->size});
}

std::vector<CspHash> AssetTable::csp_hashes(std::string_view) const {
    // The entries are copied, but their value views still point at the table's text.
    return {script_hashes.begin(), script_hashes.end()};
}

// Keys must be distinct: equal keys collide under every seed, and the search would not end.
PerfectHashIndex build_perfect_hash(const std::vector<std::string>& keys) {
    PerfectHashIndex out;
    const size_t n = keys.size();
    if (n == 0) return out;
    // Rounds up, so 11 keys get 3 buckets and a single key gets 1.
    const size_t buckets_len = (n + 4) / 5;
    for (uint64_t seed = 0x6b657374726f7661ULL;; ++seed) {
        std::vector<PathHashes> hashes;
        hashes.reserve(n);
        for (const auto& k : keys) hashes.push_back(hash_path(seed, k));
        std::vector<std::vector<size_t>> buckets(buckets_len);
        for (size_t i = 0; i < n; ++i) buckets[hashes[i].g % buckets_len].push_back(i);
        std::vector<size_t> order(buckets_len);
        std::iota(order.begin(), order.end(), size_t{0});
        // Large buckets go first, while many slots are free, because all their keys must fit at
        // once. The stable sort keeps ties in index order, which keeps the result repeatable.
        std::stable_sort(order.begin(), order.end(),
                         [&](size_t a, size_t b) { return buckets[a].size() > buckets[b].size(); });

        std::vector<Displacement> disps(buckets_len);
        constexpr size_t kFree = static_cast<size_t>(-1);
        std::vector<size_t> slots(n, kFree);
        std::vector<uint32_t> generation(n, 0);  // marks slots taken by the bucket being tried
        uint32_t gen = 0;
        bool ok = true;
        for (size_t b : order) {
            bool placed = false;
            for (uint32_t d1 = 0; d1 < n && !placed; ++d1) {
                for (uint32_t d2 = 0; d2 < n && !placed; ++d2) {
                    // A new number for each pair makes the marks of earlier attempts stale without
                    // clearing the array. It starts at 1, so the initial zeros never match.
                    ++gen;
                    bool fits = true;
                    for (size_t key : buckets[b]) {
                        const size_t slot = displace(hashes[key].f1, hashes[key].f2, d1, d2) % n;
                        // The slot is taken either by an earlier bucket or by another key of this
                        // one.
                        if (slots[slot] != kFree || generation[slot] == gen) {
                            fits = false;
                            break;
                        }
                        generation[slot] = gen;
                    }
                    if (!fits) continue;
                    // Slots are claimed only after the whole bucket fits, so a failed pair leaves
                    // nothing to undo.
                    for (size_t key : buckets[b])
                        slots[displace(hashes[key].f1, hashes[key].f2, d1, d2) % n] = key;
                    disps[b] = Displacement{d1, d2};
                    placed = true;
                }
            }
            if (!placed) {
                ok = false;
                break;
            }
        }
        // Some bucket found no pair under this seed; everything is rebuilt with the next one.
        if (!ok) continue;
        out.seed = seed;
        out.displacements = std::move(disps);
        // There are as many slots as keys and each key has its own, so none is still kFree here.
        out.slots = std::move(slots);
        return out;
    }
}

std::optional<std::string> brotli_decompress(std::span<const unsigned char> stream) {
    BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (st == nullptr) return std::nullopt;
    std::string out;
    out.reserve(stream.size());
    unsigned char in_buf[4096];
    unsigned char out_buf[4096];
    size_t pos = 0;
    // Starting in this state makes the first pass fill the input buffer. An empty stream leaves
    // the loop at once and counts as incomplete.
    BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT;
    size_t avail_in = 0;
    const uint8_t* next_in = in_buf;
    while (true) {
        // When the decoder merely ran out of output space, this is skipped: the unread input stays
        // in place and the next pass offers an empty output buffer.
        if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) {
            if (pos >= stream.size()) break;  // truncated stream
            const size_t take = std::min(sizeof in_buf, stream.size() - pos);
            std::copy_n(stream.data() + pos, take, in_buf);
            pos += take;
            avail_in = take;
            next_in = in_buf;
        }
        size_t avail_out = sizeof out_buf;
        uint8_t* next_out = out_buf;
        r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
        out.append(reinterpret_cast<const char*>(out_buf), sizeof out_buf - avail_out);
        if (r == BROTLI_DECODER_RESULT_SUCCESS || r == BROTLI_DECODER_RESULT_ERROR) break;
    }
    // Bytes after the end of the stream make it invalid as well.
    const bool trailing = avail_in > 0 || pos < stream.size();
    BrotliDecoderDestroyInstance(st);
    if (r != BROTLI_DECODER_RESULT_SUCCESS || trailing) return std::nullopt;
    return out;
}

std::string brotli_compress(std::string_view bytes, int quality) {
    size_t out_size = BrotliEncoderMaxCompressedSize(bytes.size());
    // The bound is 0 when it would not fit in size_t, so a plain margin is used instead.
    if (out_size == 0) out_size = bytes.size() + 1024;
    std::string out(out_size, '\0');
    // out_size goes in as the capacity and comes back as the length written, to which the string
    // is then cut.
    const int ok =
        BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                              reinterpret_cast<const uint8_t*>(bytes.data()), &out_size,
                              reinterpret_cast<uint8_t*>(out.data()));
    // An empty result means failure, since even empty input compresses to at least one byte.
    if (!ok) return {};
    out.resize(out_size);
    return out;
}

}  // namespace kestrova::platform::shell
