/*
 * Replaces the outgoing relations of a file: one method deletes them, the other writes a new set.
 * Insertion first turns each extracted relation into a row, with its source position mapped to a
 * symbol id and its target name looked up, and then writes the rows in chunks. The symbols have to
 * be stored before their relations, since both ids come from them.
 */
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/store/rows.h"
#include "core/store/store.h"
#include "languages/kinds.h"
#include "platform/result.h"

namespace kestrova::core {

Result<void> Store::clear_relations_for_file(std::int64_t file_id) {
    // Selects by source, so relations from other files that point into this one stay. The file's
    // symbols must still exist when this runs.
    auto stmt = prepare_cached(
        "DELETE FROM relations WHERE source_id IN (SELECT id FROM symbols WHERE file_id = ?1)");
    KESTROVA_FORWARD_ERROR(stmt);
    if (auto b = stmt->bind(1, file_id); !b) return b;
    return stmt->run();
}

Result<void> Store::insert_relations(std::span<const ExtractedRelation> relations,
                                     std::span<const std::int64_t> symbol_ids,
                                     FirstSymbolIds* known_before) {
    // The caller may already hold a write scope, as index_file in the tests does.
    auto scope = begin_write();
    KESTROVA_FORWARD_ERROR(scope);

    // The rows as they are written: a target is the first symbol of its name stored so far.
    // Nothing is stored between the look-ups of one call, so one look-up serves every
    // relation naming the same target.
    struct Row {
        std::int64_t source_id;
        std::optional<std::int64_t> target_id;
        const ExtractedRelation* rel;
        std::int64_t line;
        std::int64_t col;
    };
    std::vector<Row> rows_out;
    rows_out.reserve(relations.size());
    std::unordered_map<std::string_view, std::optional<std::int64_t>> targets;
    for (const ExtractedRelation& rel : relations) {
        // Skips a relation whose source is unset or out of range: with three ids, position 3 is
        // dropped.
        if (!rel.source || *rel.source >= symbol_ids.size()) continue;
        const std::int64_t source_id = symbol_ids[*rel.source];

        // The keys are views into relations, which outlives the map.
        auto [known, fresh] = targets.try_emplace(std::string_view(rel.target_name));
        if (fresh && known_before) {
            if (auto it = known_before->find(rel.target_name); it != known_before->end()) {
                known->second = it->second;
                fresh = false;
            }
        }
        if (fresh) {
            auto lookup = prepare_cached("SELECT id FROM symbols WHERE name = ?1 LIMIT 1");
            KESTROVA_FORWARD_ERROR(lookup);
            KESTROVA_TRY(lookup->bind(1, std::string_view(rel.target_name)));
            auto row = lookup->step();
            KESTROVA_FORWARD_ERROR(row);
            if (*row) {
                auto id = lookup->get_i64(0);
                KESTROVA_FORWARD_ERROR(id);
                known->second = *id;
                // Only names that were found are carried over to later calls. A miss is left out,
                // so a later call looks again once more symbols are stored.
                if (known_before) known_before->emplace(rel.target_name, *id);
            }
        }
        auto line = checked_i64(rel.line);
        KESTROVA_FORWARD_ERROR(line);
        auto col = checked_i64(rel.col);
        KESTROVA_FORWARD_ERROR(col);
        rows_out.push_back({source_id, known->second, &rel, *line, *col});
    }

    auto prepare = [this](std::string_view sql) { return prepare_cached(sql); };
    // For example, 100 rows go out as 64, 32 and 4, at six parameters each.
    KESTROVA_TRY(insert_in_chunks(
        prepare, "INSERT INTO relations (source_id, target_id, target_name, kind, line, col)", 6,
        rows_out.size(), [&](Statement& stmt, int& p, std::size_t i) -> Result<void> {
            const Row& r = rows_out[i];
            Result<void> bound = stmt.bind(++p, r.source_id);
            if (bound) bound = stmt.bind(++p, r.target_id);
            // Both texts outlive the statement: the caller's relations and the kind words.
            if (bound) bound = stmt.bind_kept(++p, std::string_view(r.rel->target_name));
            if (bound) bound = stmt.bind_kept(++p, languages::word(r.rel->kind));
            if (bound) bound = stmt.bind(++p, r.line);
            if (bound) bound = stmt.bind(++p, r.col);
            return bound;
        }));
    return std::move(*scope).commit();
}

}  // namespace kestrova::core
