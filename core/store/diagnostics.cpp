/*
 * Deletes and inserts the diagnostics rows of a file, tied to it by file_id. Inserting only adds
 * rows, so replacing a file's diagnostics means clearing them first. All chunks of an insert share
 * one write scope and are committed together at the end.
 */
#include "core/store/rows.h"
#include "core/store/store.h"
#include "platform/result.h"

namespace kestrova::core {

Result<void> Store::clear_diagnostics_for_file(std::int64_t file_id) {
    auto stmt = prepare_cached("DELETE FROM diagnostics WHERE file_id = ?1");
    KESTROVA_FORWARD_ERROR(stmt);
    if (auto b = stmt->bind(1, file_id); !b) return b;
    return stmt->run();
}

Result<void> Store::insert_diagnostics(std::int64_t file_id,
                                       std::span<const ExtractedDiagnostic> diagnostics) {
    // An empty list returns before a write scope is begun, so it never waits for the write lock.
    if (diagnostics.empty()) return {};
    auto scope = begin_write();
    KESTROVA_FORWARD_ERROR(scope);
    auto prepare = [this](std::string_view sql) { return prepare_cached(sql); };
    KESTROVA_TRY(insert_in_chunks(
        prepare,
        "INSERT INTO diagnostics (file_id, severity, line_start, line_end, col_start, col_end, "
        "message)",
        7, diagnostics.size(), [&](Statement& stmt, int& p, std::size_t i) -> Result<void> {
            const ExtractedDiagnostic& d = diagnostics[i];
            const std::size_t numbers[] = {d.line_start, d.line_end, d.col_start, d.col_end};
            std::int64_t converted[4];
            // Converted before the row's first bind: a position that does not fit a signed 64-bit
            // integer ends the insert before the commit.
            for (int n = 0; n < 4; ++n) {
                auto v = checked_i64(numbers[n]);
                KESTROVA_FORWARD_ERROR(v);
                converted[n] = *v;
            }
            // p is the last parameter bound, so ++p steps first: a row that starts with p at 7
            // fills parameters 8 to 14.
            Result<void> bound = stmt.bind(++p, file_id);
            if (bound) bound = stmt.bind(++p, std::string_view(d.severity));
            for (int n = 0; bound && n < 4; ++n) bound = stmt.bind(++p, converted[n]);
            if (bound) bound = stmt.bind(++p, std::string_view(d.message));
            return bound;
        }));
    return std::move(*scope).commit();
}

}  // namespace kestrova::core
