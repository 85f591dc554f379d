#pragma once

// One language's configuration, its compiled queries, and the process-wide registry of the
// eleven languages.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "languages/kinds.h"
#include "languages/tree_sitter.h"

namespace kestrova::languages {

enum class ParentStrategy : std::uint8_t {
    Containment = 0,
    Css = 1,
    FileScopedNamespace = 2,
};

// How a folded child element becomes a detail row of its parent.
struct FoldText {};
struct FoldLabelledAttribute {
    std::vector<std::string> labels;
    std::string attribute;
};
struct FoldAttribute {
    std::string attribute;
};
struct FoldFixedLabel {
    std::string label;
    std::string attribute;
};
using FoldValue = std::variant<FoldText, FoldLabelledAttribute, FoldAttribute, FoldFixedLabel>;

struct FoldRule {
    std::string parent;
    std::string child;
    FoldValue value;
};

// An outline group: its key, its caption and the kinds it gathers.
struct Group {
    std::string key;
    std::string label;
    std::vector<SymbolKind> kinds;
};

using ClaimHook = bool (*)(std::string_view extension, std::string_view source);
using SymbolNameHook = std::optional<std::string> (*)(TSNode name, TSNode definition,
                                                      std::string_view source);

// The patterns of several entries compiled as one query; each pattern knows its entry.
struct MergedQuery {
    std::vector<std::size_t> entry_of_pattern;
    ts::Query query;

    // `entries` are (entry index, query text) pairs, in order.
    [[nodiscard]] static std::expected<MergedQuery, ts::QueryError> compile(
        const TSLanguage* language,
        const std::vector<std::pair<std::size_t, std::string_view>>& entries);
};

class LanguageConfig;

struct CompiledQueries {
    std::expected<MergedQuery, ts::QueryError> definitions;
    std::optional<MergedQuery> references;
    // The definition patterns followed by the reference patterns that `references` holds,
    // as one query, so that one walk of a tree finds both; an entry at or past the number of
    // definitions is a reference entry. Absent when either part is.
    std::optional<MergedQuery> combined;

    static CompiledQueries compile(const LanguageConfig& config);
};

class LanguageConfig {
  public:
    LanguageConfig();

    std::string name;
    std::vector<std::string> extensions;
    const TSLanguage* language = nullptr;
    std::vector<std::pair<std::string, SymbolKind>> definitions;
    std::vector<std::pair<std::string, RelationKind>> references;
    std::vector<Group> groups;
    std::optional<std::vector<std::string>> structural_tags;
    std::vector<SymbolKind> body_signature_kinds;
    std::vector<FoldRule> fold_rules;
    ClaimHook claim = nullptr;
    SymbolNameHook symbol_name = nullptr;
    std::uint32_t version = 0;
    bool report_diagnostics = true;
    ParentStrategy parent_strategy = ParentStrategy::Containment;

    // Compiled on the first call (one thread compiles, concurrent callers wait); every copy
    // of this configuration shares the one result, failures included.
    const CompiledQueries& compiled_queries() const;

  private:
    struct Cell;
    std::shared_ptr<Cell> cell_;
};

struct RegistryInner {
    std::vector<LanguageConfig> configs;
    std::unordered_map<std::string, std::vector<std::size_t>> by_extension;

    // Appends the configuration and files it under its extensions: claimers first, each
    // group in registration order.
    void register_config(LanguageConfig config);
    std::vector<const LanguageConfig*> candidates(std::string_view extension) const;
    const LanguageConfig* for_source(std::string_view extension, std::string_view source) const;
};

// A cheap handle to the one registry of the process, built on first use.
class LanguageRegistry {
  public:
    LanguageRegistry();

    std::vector<const LanguageConfig*> candidates(std::string_view extension) const {
        return inner_->candidates(extension);
    }
    const LanguageConfig* for_source(std::string_view extension, std::string_view source) const {
        return inner_->for_source(extension, source);
    }
    const std::vector<LanguageConfig>& configs() const { return inner_->configs; }

  private:
    const RegistryInner* inner_;
};

// The configurations, one constructor per language.
namespace rust_lang {
LanguageConfig config();
}
namespace typescript {
LanguageConfig typescript_config();
LanguageConfig tsx_config();
// False for a text that is XML rather than TypeScript (a translation file also named .ts).
bool is_typescript(std::string_view extension, std::string_view source);
}  // namespace typescript
namespace javascript {
LanguageConfig config();
}
namespace python {
LanguageConfig config();
}
namespace go {
LanguageConfig config();
}
namespace html {
LanguageConfig config();
}
namespace css {
LanguageConfig config();
}
namespace c {
LanguageConfig config();
}
namespace cpp {
LanguageConfig config();
bool claims(std::string_view extension, std::string_view source);
std::optional<std::string> symbol_name(TSNode name, TSNode definition, std::string_view source);
}  // namespace cpp
namespace cpp_header {
// Whether a header reads as C++: a C++ mark outside comments and outside the blocks that
// only a C++ compiler sees (#ifdef __cplusplus and the like).
bool reads_as_cpp(std::string_view source);
}  // namespace cpp_header
namespace csharp {
LanguageConfig config();
std::optional<std::string> symbol_name(TSNode name, TSNode definition, std::string_view source);
bool has_keyword(TSNode node, std::string_view word);
}  // namespace csharp

}  // namespace kestrova::languages
