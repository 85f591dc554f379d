#pragma once

#include <array>
#include <string>
#include <string_view>

// The code-index schema. Every statement is idempotent, so the whole sequence runs at
// every open and brings any earlier layout up to date without a version number.
namespace kestrova::core {

// The tables and indexes of the project's index (main) and of the project's UI state
// (user_state); both hold the same UI state tables, main's only as the source of a move.
std::string main_tables();
std::string main_indexes();
std::string user_state_tables();
extern const char* const kGlobalStateTables;
extern const char* const kMoveLegacyUiState;

// The secondary indexes of main that a bulk load builds after its rows rather than row by
// row: those whose keys arrive in random order (relation targets by id and by name), so
// that each row would land on a page of its own. The others take keys that grow with the
// rows (file, source and parent ids, NULL target files, a handful of kinds) and cost next
// to nothing as the rows go in, less than sorting them afterwards; the symbol names stay
// too, since the writer looks relation targets up by them as it writes.
extern const std::array<std::string_view, 2> kBulkLoadDeferredIndexes;

// Columns that earlier layouts lacked, added in this order when missing.
struct LegacyColumn {
    std::string_view table;
    std::string_view column;
    std::string_view declaration;
};
extern const std::array<LegacyColumn, 3> kLegacyColumns;

// UI state keys of earlier versions and the names they carry now.
struct UiStateKeyRename {
    std::string_view from;
    std::string_view to;
};
extern const std::array<UiStateKeyRename, 4> kUiStateKeyRenames;

// The statements that move each value to its new key, built from the constant pairs above.
std::string rename_ui_state_keys_sql();

// Settings that belong to the user rather than to one project, drained from the
// project's UI state into the global one.
extern const std::array<std::string_view, 13> kUserWidePrefixes;

// The two statements of the drain, built from the constant prefixes above.
std::string drain_user_wide_settings_sql();

}  // namespace kestrova::core
