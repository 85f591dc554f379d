#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "languages/display.h"
#include "languages/kinds.h"

// What the source extraction hands to the store: the fields of its records that the
// writers read.
namespace kestrova::core {

struct ExtractedSymbol {
    std::string name;
    languages::SymbolKind kind = languages::SymbolKind::Function;
    std::size_t line_start = 0;
    std::size_t line_end = 0;
    std::size_t col_start = 0;
    std::size_t col_end = 0;
    std::string signature;
    std::optional<std::string> visibility;
    std::optional<std::string> doc_comment;
    std::optional<languages::SymbolDisplay> display;
    // `display` already written as its stored JSON, by a caller that did that work on
    // another thread than the writer's; used instead of `display` when set.
    std::optional<std::string> display_json;
};

struct ExtractedRelation {
    std::optional<std::size_t> source;  // position in the file's symbol list
    std::string target_name;
    languages::RelationKind kind = languages::RelationKind::Calls;
    std::size_t line = 0;
    std::size_t col = 0;
};

struct ExtractedDiagnostic {
    std::string severity;
    std::size_t line_start = 0;
    std::size_t line_end = 0;
    std::size_t col_start = 0;
    std::size_t col_end = 0;
    std::string message;
};

// (position of a symbol, position of its parent if any) in the same symbol list.
using ParentLink = std::pair<std::size_t, std::optional<std::size_t>>;

}  // namespace kestrova::core
