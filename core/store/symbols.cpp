#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "core/store/rows.h"
#include "core/store/store.h"
#include "languages/display.h"
#include "languages/kinds.h"
#include "platform/result.h"

namespace kestrova::core {

namespace {

// The stored display text, read strictly: a value that does not read back whole is
// treated as no display, and the rest of the row still counts.
std::optional<languages::SymbolDisplay> decode_display(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    auto display = languages::from_json(*text);
    if (!display) return std::nullopt;
    return std::move(*display);
}

}  // namespace

[[nodiscard]] Result<SymbolWithPath> read_symbol_with_path(const Statement& row) {
    SymbolWithPath out;
    StoredSymbol& s = out.symbol;
    auto display = row.get_opt_text(12);
    KESTROVA_FORWARD_ERROR(display);
    s.display = decode_display(*display);

    KESTROVA_TRY(row.read_columns(0, s.id, s.file_id, s.name, s.kind, s.parent_id, s.line_start,
                                  s.line_end, s.col_start, s.col_end, s.signature, s.visibility,
                                  s.doc_comment));
    KESTROVA_TRY(row.read_column(13, out.path));
    return out;
}

std::string multi_row_insert(std::string_view head, int columns, std::size_t count) {
    std::string row = "(?";
    for (int c = 1; c < columns; ++c) row += ", ?";
    row += ')';
    std::string sql(head);
    sql += " VALUES ";
    sql.reserve(sql.size() + count * (row.size() + 2));
    for (std::size_t i = 0; i < count; ++i) {
        if (i) sql += ", ";
        sql += row;
    }
    return sql;
}

namespace {

std::string symbol_select(std::string_view clause) {
    return fmt::format("SELECT {}, f.path FROM symbols s JOIN files f ON f.id = s.file_id {}",
                       kSymbolColumns, clause);
}

std::optional<std::string> contains_pattern(std::optional<std::string_view> pattern) {
    if (!pattern) return std::nullopt;
    return fmt::format("%{}%", *pattern);
}

SqlValue text_or_null(const std::optional<std::string>& text) {
    if (!text) return nullptr;
    return *text;
}

}  // namespace

Result<std::vector<SymbolWithPath>> Store::search_symbols(
    std::optional<std::string_view> name_pattern, std::optional<std::string_view> kind,
    std::optional<std::string_view> path_pattern, std::int64_t limit) {
    // SQLite reads a negative LIMIT as "no limit"; a caller's negative number means none.
    const std::int64_t bounded = std::max<std::int64_t>(limit, 0);
    const std::string sql = symbol_select(
        "WHERE (?1 IS NULL OR s.name LIKE ?1 COLLATE NOCASE) AND (?2 IS NULL OR s.kind = ?2) "
        "AND (?3 IS NULL OR f.path LIKE ?3) ORDER BY s.name LIMIT ?4");
    const SqlValue params[] = {
        text_or_null(contains_pattern(name_pattern)),
        kind ? SqlValue(std::string(*kind)) : SqlValue(nullptr),
        text_or_null(contains_pattern(path_pattern)),
        bounded,
    };
    return query_vec<SymbolWithPath>(sql, params, read_symbol_with_path);
}

Result<std::vector<SymbolWithPath>> Store::symbols_for_file_id(std::int64_t file_id) {
    const std::string sql = symbol_select("WHERE s.file_id = ?1 ORDER BY s.line_start");
    const SqlValue params[] = {file_id};
    return query_vec<SymbolWithPath>(sql, params, read_symbol_with_path);
}

Result<void> Store::clear_symbols_for_file(std::int64_t file_id) {
    // The relations from and to these symbols are deleted here rather than left to the
    // foreign keys' cascade: the first pass writes with the foreign keys off, and a relation
    // of another file left pointing at a symbol that is gone would stay so.
    auto relations = prepare_cached(
        "DELETE FROM relations WHERE source_id IN (SELECT id FROM symbols WHERE file_id = ?1) "
        "OR target_id IN (SELECT id FROM symbols WHERE file_id = ?1)");
    KESTROVA_FORWARD_ERROR(relations);
    KESTROVA_TRY(relations->bind(1, file_id));
    KESTROVA_TRY(relations->run());
    auto stmt = prepare_cached("DELETE FROM symbols WHERE file_id = ?1");
    KESTROVA_FORWARD_ERROR(stmt);
    if (auto b = stmt->bind(1, file_id); !b) return b;
    return stmt->run();
}

Result<std::vector<std::int64_t>> Store::insert_symbols(std::int64_t file_id,
                                                        std::span<const ExtractedSymbol> symbols,
                                                        std::span<const ParentLink> parents) {
    // A link outside the list is the caller's mistake; refuse it before writing anything
    // rather than leave a file with half of its parent links.
    for (const auto& [child, parent] : parents) {
        if (child >= symbols.size() || (parent && *parent >= symbols.size())) {
            return std::unexpected(KestrovaError::Other(fmt::format(
                "Parent link ({}, {}) is out of range for {} symbols", child,
                parent ? std::to_string(*parent) : std::string("none"), symbols.size())));
        }
    }
    auto scope = begin_write();
    KESTROVA_FORWARD_ERROR(scope);

    // The rows get the ids SQLite would give them one by one (one above the largest), given
    // here so that a parent's id is known when its children are written, many rows to a
    // statement. A parent listed after its child is linked afterwards.
    std::int64_t next_id = 1;
    {
        auto top = prepare_cached("SELECT max(id) FROM symbols");
        KESTROVA_FORWARD_ERROR(top);
        auto row = top->step();
        KESTROVA_FORWARD_ERROR(row);
        auto max = top->get_opt_i64(0);
        KESTROVA_FORWARD_ERROR(max);
        if (*max) {
            if (**max == INT64_MAX) {
                return std::unexpected(KestrovaError::Database("symbol ids are exhausted"));
            }
            next_id = **max + 1;
        }
    }
    if (symbols.size() > static_cast<std::size_t>(INT64_MAX - next_id)) {
        return std::unexpected(KestrovaError::Database("symbol ids are exhausted"));
    }
    std::vector<std::int64_t> ids(symbols.size());
    for (std::size_t i = 0; i < symbols.size(); ++i) {
        ids[i] = next_id + static_cast<std::int64_t>(i);
    }
    std::vector<std::optional<std::size_t>> parent_of(symbols.size());
    for (const auto& [child, parent] : parents) parent_of[child] = parent;

    // The display texts made here for symbols that came without one; kept until written.
    std::vector<std::optional<std::string>> made_display(symbols.size());
    for (std::size_t i = 0; i < symbols.size(); ++i) {
        if (!symbols[i].display_json && symbols[i].display) {
            made_display[i] = languages::to_json(*symbols[i].display);
        }
    }

    std::vector<std::pair<std::size_t, std::size_t>> linked_later;  // (child, parent)
    auto prepare = [this](std::string_view sql) { return prepare_cached(sql); };
    KESTROVA_TRY(insert_in_chunks(
        prepare,
        "INSERT INTO symbols (id, file_id, name, kind, parent_id, line_start, line_end, "
        "col_start, col_end, signature, visibility, doc_comment, display)",
        13, symbols.size(), [&](Statement& stmt, int& p, std::size_t i) -> Result<void> {
            const ExtractedSymbol& sym = symbols[i];
            const std::optional<std::string>& display =
                sym.display_json ? sym.display_json : made_display[i];
            const std::size_t numbers[] = {sym.line_start, sym.line_end, sym.col_start,
                                           sym.col_end};
            std::int64_t converted[4];
            for (int n = 0; n < 4; ++n) {
                auto v = checked_i64(numbers[n]);
                KESTROVA_FORWARD_ERROR(v);
                converted[n] = *v;
            }
            std::optional<std::int64_t> parent_id;
            if (parent_of[i]) {
                // Only a parent already written is named in the row: a row naming one that
                // is not there yet leaves the foreign key unmet until it is, and while any
                // is unmet SQLite checks every later row of the statement against the tables
                // that refer to symbols.
                if (*parent_of[i] < i) {
                    parent_id = ids[*parent_of[i]];
                } else {
                    linked_later.emplace_back(i, *parent_of[i]);
                }
            }
            Result<void> bound = stmt.bind(++p, ids[i]);
            if (bound) bound = stmt.bind(++p, file_id);
            // The texts live in `symbols`, `made_display` and the kind words until the
            // statement has run.
            if (bound) bound = stmt.bind_kept(++p, std::string_view(sym.name));
            if (bound) bound = stmt.bind_kept(++p, languages::word(sym.kind));
            if (bound) bound = stmt.bind(++p, parent_id);
            for (int n = 0; bound && n < 4; ++n) bound = stmt.bind(++p, converted[n]);
            if (bound) bound = stmt.bind_kept(++p, std::string_view(sym.signature));
            if (bound) bound = stmt.bind_kept(++p, sym.visibility);
            if (bound) bound = stmt.bind_kept(++p, sym.doc_comment);
            if (bound) bound = stmt.bind_kept(++p, display);
            return bound;
        }));

    for (const auto& [child, parent] : linked_later) {
        auto stmt = prepare_cached("UPDATE symbols SET parent_id = ?1 WHERE id = ?2");
        KESTROVA_FORWARD_ERROR(stmt);
        KESTROVA_TRY(stmt->bind(1, ids[parent]));
        KESTROVA_TRY(stmt->bind(2, ids[child]));
        KESTROVA_TRY(stmt->run());
    }

    KESTROVA_TRY(std::move(*scope).commit());
    return ids;
}

}  // namespace kestrova::core
