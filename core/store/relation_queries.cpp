/*
 * Finds the relations that name a given target, joined to the source symbol and its file.
 */
#include <fmt/format.h>

#include "core/store/rows.h"
#include "core/store/store.h"
#include "platform/result.h"

namespace kestrova::core {

[[nodiscard]] Result<RelationWithContext> read_relation_with_context(const Statement& row) {
    RelationWithContext out;
    StoredRelation& r = out.relation;
    // Positions 0 to 7 follow kRelationColumns, and 8 and 9 the two columns find_references adds,
    // so query and reader must change together.
    KESTROVA_TRY(row.read_columns(0, r.id, r.source_id, r.target_id, r.target_file_id,
                                  r.target_name, r.kind, r.line, r.col, out.source_path,
                                  out.source_name));
    return out;
}

Result<std::vector<RelationWithContext>> Store::find_references(std::string_view name) {
    // Matches the stored name, not target_id, so relations without a resolved target are found
    // too.
    const std::string sql = fmt::format(
        "SELECT {}, f.path, s.name FROM relations r JOIN symbols s ON s.id = r.source_id "
        "JOIN files f ON f.id = s.file_id {}",
        kRelationColumns, "WHERE r.target_name = ?1 ORDER BY f.path, r.line");
    const SqlValue params[] = {std::string(name)};
    return query_vec<RelationWithContext>(sql, params, read_relation_with_context);
}

}  // namespace kestrova::core
