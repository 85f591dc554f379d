#include "core/store/rows.h"
#include "core/store/store.h"
#include "languages/kinds.h"
#include "platform/result/result.h"

namespace kestrova_core::store {

Result<void> Store::clear_relations_for_file(std::int64_t file_id) {
    auto stmt = prepare_cached(
        "DELETE FROM relations WHERE source_id IN (SELECT id FROM symbols WHERE file_id = ?1)");
    KESTROVA_FORWARD_ERROR(stmt);
    if (auto b = stmt->bind(1, file_id); !b) return b;
    return stmt->run();
}

Result<void> Store::insert_relations(std::span<const parser::types::ExtractedRelation> relations,
                                     std::span<const std::int64_t> symbol_ids) {
    auto scope = begin_write();
    KESTROVA_FORWARD_ERROR(scope);
    for (const parser::types::ExtractedRelation& rel : relations) {
        if (!rel.source || *rel.source >= symbol_ids.size()) continue;
        const std::int64_t source_id = symbol_ids[*rel.source];

        std::optional<std::int64_t> target_id;
        {
            auto lookup = prepare_cached("SELECT id FROM symbols WHERE name = ?1 LIMIT 1");
            KESTROVA_FORWARD_ERROR(lookup);
            KESTROVA_TRY(lookup->bind(1, std::string_view(rel.target_name)));
            auto row = lookup->step();
            KESTROVA_FORWARD_ERROR(row);
            if (*row) {
                auto id = lookup->get_i64(0);
                KESTROVA_FORWARD_ERROR(id);
                target_id = *id;
            }
        }
        auto line = rows::checked_i64(rel.line);
        KESTROVA_FORWARD_ERROR(line);
        auto col = rows::checked_i64(rel.col);
        KESTROVA_FORWARD_ERROR(col);

        auto stmt = prepare_cached(
            "INSERT INTO relations (source_id, target_id, target_name, kind, line, col) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
        KESTROVA_FORWARD_ERROR(stmt);
        Result<void> bound = stmt->bind(1, source_id);
        if (bound) bound = stmt->bind(2, target_id);
        if (bound) bound = stmt->bind(3, std::string_view(rel.target_name));
        if (bound) bound = stmt->bind(4, kestrova_languages::word(rel.kind));
        if (bound) bound = stmt->bind(5, *line);
        if (bound) bound = stmt->bind(6, *col);
        KESTROVA_FORWARD_ERROR(bound);
        KESTROVA_TRY(stmt->run());
    }
    return std::move(*scope).commit();
}

}  // namespace kestrova_core::store
