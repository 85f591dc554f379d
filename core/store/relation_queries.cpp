#include <fmt/format.h>

#include "core/store/rows.h"
#include "core/store/store.h"
#include "platform/result/result.h"

namespace kestrova_core::store {

namespace rows {

[[nodiscard]] Result<types::RelationWithContext> read_relation_with_context(const Statement& row) {
    types::RelationWithContext out;
    types::StoredRelation& r = out.relation;
    auto id = row.get_i64(0);
    KESTROVA_FORWARD_ERROR(id);
    auto source_id = row.get_i64(1);
    KESTROVA_FORWARD_ERROR(source_id);
    auto target_id = row.get_opt_i64(2);
    KESTROVA_FORWARD_ERROR(target_id);
    auto target_file_id = row.get_opt_i64(3);
    KESTROVA_FORWARD_ERROR(target_file_id);
    auto target_name = row.get_text(4);
    KESTROVA_FORWARD_ERROR(target_name);
    auto kind = row.get_text(5);
    KESTROVA_FORWARD_ERROR(kind);
    auto line = row.get_i64(6);
    KESTROVA_FORWARD_ERROR(line);
    auto col = row.get_i64(7);
    KESTROVA_FORWARD_ERROR(col);
    auto source_path = row.get_text(8);
    KESTROVA_FORWARD_ERROR(source_path);
    auto source_name = row.get_text(9);
    KESTROVA_FORWARD_ERROR(source_name);
    r.id = *id;
    r.source_id = *source_id;
    r.target_id = *target_id;
    r.target_file_id = *target_file_id;
    r.target_name = std::move(*target_name);
    r.kind = std::move(*kind);
    r.line = *line;
    r.col = *col;
    out.source_path = std::move(*source_path);
    out.source_name = std::move(*source_name);
    return out;
}

}  // namespace rows

Result<std::vector<RelationWithContext>> Store::find_references(std::string_view name) {
    const std::string sql = fmt::format(
        "SELECT {}, f.path, s.name FROM relations r JOIN symbols s ON s.id = r.source_id "
        "JOIN files f ON f.id = s.file_id {}",
        rows::kRelationColumns, "WHERE r.target_name = ?1 ORDER BY f.path, r.line");
    const SqlValue params[] = {std::string(name)};
    return query_vec<RelationWithContext>(sql, params, rows::read_relation_with_context);
}

}  // namespace kestrova_core::store
