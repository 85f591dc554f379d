#pragma once

// Reading rows into records, by column position (internal to the store).

#include <cstdint>
#include <string>
#include <string_view>

#include "core/store/statement.h"
#include "core/store/types.h"
#include "platform/result.h"

namespace kestrova::core {

inline constexpr const char* kFileColumns = "id, path, language, hash, mtime, directory_id";
inline constexpr const char* kDirectoryColumns = "id, path, parent_id";
inline constexpr const char* kSymbolColumns =
    "s.id, s.file_id, s.name, s.kind, s.parent_id, s.line_start, s.line_end, s.col_start, "
    "s.col_end, s.signature, s.visibility, s.doc_comment, s.display";
inline constexpr const char* kRelationColumns =
    "r.id, r.source_id, r.target_id, r.target_file_id, r.target_name, r.kind, r.line, r.col";

[[nodiscard]] Result<StoredFile> read_file(const Statement& row);
Result<StoredDirectory> read_directory(const Statement& row);
// Columns 0..12, then the file key in column 13.
[[nodiscard]] Result<SymbolWithPath> read_symbol_with_path(const Statement& row);
// Columns 0..7, then the source file key (8) and source symbol name (9).
[[nodiscard]] Result<RelationWithContext> read_relation_with_context(const Statement& row);

// A whole number from the extractor as an SQLite integer.
[[nodiscard]] inline Result<std::int64_t> checked_i64(std::size_t value) {
    if (value > static_cast<std::size_t>(INT64_MAX)) {
        return std::unexpected(
            KestrovaError::Database("integer too large to store: " + std::to_string(value)));
    }
    return static_cast<std::int64_t>(value);
}

// "INSERT INTO table (columns) VALUES (?, …), …" for `count` rows of `columns` values each,
// whose parameters are numbered row by row.
std::string multi_row_insert(std::string_view head, int columns, std::size_t count);

// How many rows the next multi-row insert takes of `left`: the largest power of two up to
// kMultiRowChunk that fits, so that a few statement texts serve every length and stay in
// the statement cache.
inline constexpr std::size_t kMultiRowChunk = 64;
inline std::size_t multi_row_take(std::size_t left) {
    std::size_t take = kMultiRowChunk;
    while (take > left) take /= 2;
    return take;
}

// Inserts `count` rows through multi-row statements of `head` (`columns` values a row), taken
// from `prepare` (the store's statement cache). `bind_row(statement, p, i)` binds row i's values
// from parameter p + 1 on, moving p past them.
template <class Prepare, class BindRow>
[[nodiscard]] Result<void> insert_in_chunks(Prepare&& prepare, std::string_view head, int columns,
                                            std::size_t count, BindRow&& bind_row) {
    std::size_t done = 0;
    while (done < count) {
        const std::size_t take = multi_row_take(count - done);
        auto stmt = prepare(multi_row_insert(head, columns, take));
        KESTROVA_FORWARD_ERROR(stmt);
        int p = 0;
        for (std::size_t i = done; i < done + take; ++i) KESTROVA_TRY(bind_row(*stmt, p, i));
        KESTROVA_TRY(stmt->run());
        done += take;
    }
    return {};
}

}  // namespace kestrova::core
