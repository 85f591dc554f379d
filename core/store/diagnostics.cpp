#include "core/store/rows.h"
#include "core/store/store.h"
#include "platform/result/result.h"

namespace kestrova_core::store {

Result<void> Store::clear_diagnostics_for_file(std::int64_t file_id) {
    auto stmt = prepare_cached("DELETE FROM diagnostics WHERE file_id = ?1");
    KESTROVA_FORWARD_ERROR(stmt);
    if (auto b = stmt->bind(1, file_id); !b) return b;
    return stmt->run();
}

Result<void> Store::insert_diagnostics(
    std::int64_t file_id, std::span<const parser::types::ExtractedDiagnostic> diagnostics) {
    if (diagnostics.empty()) return {};
    auto scope = begin_write();
    KESTROVA_FORWARD_ERROR(scope);
    for (const parser::types::ExtractedDiagnostic& d : diagnostics) {
        const std::size_t numbers[] = {d.line_start, d.line_end, d.col_start, d.col_end};
        std::int64_t converted[4];
        for (int i = 0; i < 4; ++i) {
            auto v = rows::checked_i64(numbers[i]);
            KESTROVA_FORWARD_ERROR(v);
            converted[i] = *v;
        }
        auto stmt = prepare_cached(
            "INSERT INTO diagnostics (file_id, severity, line_start, line_end, col_start, col_end, "
            "message) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
        KESTROVA_FORWARD_ERROR(stmt);
        Result<void> bound = stmt->bind(1, file_id);
        if (bound) bound = stmt->bind(2, std::string_view(d.severity));
        for (int i = 0; bound && i < 4; ++i) bound = stmt->bind(3 + i, converted[i]);
        if (bound) bound = stmt->bind(7, std::string_view(d.message));
        KESTROVA_FORWARD_ERROR(bound);
        KESTROVA_TRY(stmt->run());
    }
    return std::move(*scope).commit();
}

}  // namespace kestrova_core::store
