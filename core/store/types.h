#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "languages/display.h"

// Row records of the code-index database; each owns its texts.
namespace kestrova::core {

// A files row.
struct StoredFile {
    std::int64_t id = 0;
    std::string path;  // the stored file key
    std::optional<std::string> language;
    std::string hash;
    std::int64_t mtime = 0;
    std::optional<std::int64_t> directory_id;

    bool operator==(const StoredFile&) const = default;
};

// A symbols row. `kind` is the stored word, not converted back to a kind value.
struct StoredSymbol {
    std::int64_t id = 0;
    std::int64_t file_id = 0;
    std::string name;
    std::string kind;
    std::optional<std::int64_t> parent_id;
    std::int64_t line_start = 0;
    std::int64_t line_end = 0;
    std::optional<std::int64_t> col_start;
    std::optional<std::int64_t> col_end;
    std::optional<std::string> signature;
    std::optional<std::string> visibility;
    std::optional<std::string> doc_comment;
    std::optional<languages::SymbolDisplay> display;

    bool operator==(const StoredSymbol&) const = default;
};

// A symbol with the stored key of its file.
struct SymbolWithPath {
    StoredSymbol symbol;
    std::string path;

    bool operator==(const SymbolWithPath&) const = default;
};

// A relations row.
struct StoredRelation {
    std::int64_t id = 0;
    std::int64_t source_id = 0;
    std::optional<std::int64_t> target_id;
    std::optional<std::int64_t> target_file_id;
    std::string target_name;
    std::string kind;
    std::int64_t line = 0;
    std::int64_t col = 0;

    bool operator==(const StoredRelation&) const = default;
};

// A relation with the file key and name of the symbol it occurs in.
struct RelationWithContext {
    StoredRelation relation;
    std::string source_path;
    std::string source_name;

    bool operator==(const RelationWithContext&) const = default;
};

// A directories row.
struct StoredDirectory {
    std::int64_t id = 0;
    std::string path;
    std::optional<std::int64_t> parent_id;

    bool operator==(const StoredDirectory&) const = default;
};

}  // namespace kestrova::core
