/*
 * Compiles the query texts of a language on first use and maps file extensions to language
 * configs. Texts are joined into one source per query, and each pattern is traced back to its
 * entry by byte offset. LanguageRegistry objects all point at one static registry, so they also
 * share its compiled queries. Registration order matters, since it helps decide which config is
 * tried first for an extension.
 */
#include "languages/config.h"
#include "platform/result.h"

#include <mutex>

namespace kestrova::languages {

// ---------------------------------------------------------------------------------------
// Compiled queries

std::expected<MergedQuery, ts::QueryError> MergedQuery::compile(
    const TSLanguage* language,
    const std::vector<std::pair<std::size_t, std::string_view>>& entries) {
    std::string source;
    std::vector<std::pair<std::size_t, std::size_t>> starts;  // (offset, entry)
    for (const auto& [entry, text] : entries) {
        starts.emplace_back(source.size(), entry);
        source.append(text);
        // The newline ends a trailing query comment that would otherwise swallow the next entry.
        // It counts towards offsets: entries of 10 and 5 bytes start at 0 and 11.
        source.push_back('\n');
    }
    auto query = ts::Query::compile(language, source);
    KESTROVA_FORWARD_ERROR(query);
    MergedQuery merged{{}, std::move(*query)};
    std::uint32_t patterns = merged.query.pattern_count();
    merged.entry_of_pattern.reserve(patterns);
    for (std::uint32_t p = 0; p < patterns; ++p) {
        std::size_t start = merged.query.start_byte_for_pattern(p);
        std::size_t entry = starts.empty() ? 0 : starts.front().second;
        // An entry may hold several patterns, so the owner is the last entry starting at or before
        // the pattern. With starts 0 and 11, a pattern at byte 14 belongs to the second. The early
        // break relies on ascending offsets.
        for (const auto& [offset, e] : starts) {
            if (offset > start) break;
            entry = e;
        }
        merged.entry_of_pattern.push_back(entry);
    }
    return merged;
}

CompiledQueries CompiledQueries::compile(const LanguageConfig& config) {
    std::vector<std::pair<std::size_t, std::string_view>> defs;
    for (std::size_t i = 0; i < config.definitions.size(); ++i) {
        defs.emplace_back(i, config.definitions[i].first);
    }
    auto definitions = MergedQuery::compile(config.language, defs);
    if (!definitions) {
        // Name the entry at fault rather than a position in the merged text.
        for (const auto& entry : defs) {
            auto alone = ts::Query::compile(config.language, entry.second);
            if (!alone) {
                // The first entry that fails alone supplies the error. If each compiles alone, the
                // merged error stays.
                definitions = std::unexpected(std::move(alone.error()));
                break;
            }
        }
    }

    std::vector<std::pair<std::size_t, std::string_view>> refs;
    for (std::size_t i = 0; i < config.references.size(); ++i) {
        refs.emplace_back(i, config.references[i].first);
    }
    std::optional<MergedQuery> references;
    auto merged = MergedQuery::compile(config.language, refs);
    if (!merged) {
        // Best effort: a broken reference text costs only its own relations.
        std::vector<std::pair<std::size_t, std::string_view>> good;
        for (const auto& entry : refs) {
            // Surviving pairs keep their original index, so entry numbers still match
            // config.references after others are dropped.
            if (ts::Query::compile(config.language, entry.second)) good.push_back(entry);
        }
        refs = std::move(good);
        merged = MergedQuery::compile(config.language, refs);
    }
    if (merged && merged->query.pattern_count() > 0) references = std::move(*merged);

    std::optional<MergedQuery> combined;
    if (definitions && references) {
        std::vector<std::pair<std::size_t, std::string_view>> both = defs;
        for (const auto& [entry, text] : refs) {
            // Reference entries are numbered after the definitions: with 3 definitions, reference
            // 1 becomes entry 4. If this merge fails, combined stays empty and the separate
            // queries remain usable.
            both.emplace_back(config.definitions.size() + entry, text);
        }
        auto one = MergedQuery::compile(config.language, both);
        if (one) combined = std::move(*one);
    }
    return CompiledQueries{std::move(definitions), std::move(references), std::move(combined)};
}

// A once_flag can be neither copied nor moved, so it sits behind a shared pointer that lets
// configs move into the registry. Copies of a config share the cell and its single compilation.
struct LanguageConfig::Cell {
    std::once_flag once;
    std::optional<CompiledQueries> queries;
};

LanguageConfig::LanguageConfig() : cell_(std::make_shared<Cell>()) {}

const CompiledQueries& LanguageConfig::compiled_queries() const {
    // Concurrent callers wait here until the first finishes. Query texts changed after that have
    // no effect on the stored result.
    std::call_once(cell_->once, [&] { cell_->queries.emplace(CompiledQueries::compile(*this)); });
    return *cell_->queries;
}

// ---------------------------------------------------------------------------------------
// Registry

void RegistryInner::register_config(LanguageConfig config) {
    std::size_t index = configs.size();
    for (const std::string& ext : config.extensions) {
        std::vector<std::size_t>& list = by_extension[ext];
        if (config.claim != nullptr) {
            // Configs with a claim go before those without, each group in registration order.
            // Registering plain A, then claiming B and C, gives B, C, A.
            std::size_t pos = 0;
            while (pos < list.size() && configs[list[pos]].claim != nullptr) ++pos;
            list.insert(list.begin() + static_cast<std::ptrdiff_t>(pos), index);
        } else {
            list.push_back(index);
        }
    }
    configs.push_back(std::move(config));
}

std::vector<const LanguageConfig*> RegistryInner::candidates(std::string_view extension) const {
    std::vector<const LanguageConfig*> out;
    auto it = by_extension.find(std::string(extension));
    if (it == by_extension.end()) return out;
    // These pointers aim into the configs vector, so a later register_config may invalidate them.
    for (std::size_t i : it->second) out.push_back(&configs[i]);
    return out;
}

const LanguageConfig* RegistryInner::for_source(std::string_view extension,
                                                std::string_view source) const {
    if (configs.empty()) return nullptr;
    auto it = by_extension.find(std::string(extension));
    if (it == by_extension.end()) return nullptr;
    for (std::size_t i : it->second) {
        const LanguageConfig& config = configs[i];
        // The first acceptance wins, and a config without a claim accepts any source. If all
        // decline, the result is null.
        if (config.claim == nullptr || config.claim(extension, source)) return &config;
    }
    return nullptr;
}

namespace {

const RegistryInner& shared_registry() {
    // Initialisation of a local static runs once even under concurrent calls, and the registry is
    // const afterwards, so lookups need no lock.
    static const RegistryInner inner = [] {
        RegistryInner r;
        r.register_config(rust_lang::config());
        r.register_config(typescript::typescript_config());
        r.register_config(typescript::tsx_config());
        r.register_config(python::config());
        r.register_config(go::config());
        r.register_config(javascript::config());
        r.register_config(html::config());
        r.register_config(css::config());
        r.register_config(c::config());
        r.register_config(cpp::config());
        r.register_config(csharp::config());
        return r;
    }();
    return inner;
}

}  // namespace

LanguageRegistry::LanguageRegistry() : inner_(&shared_registry()) {}

}  // namespace kestrova::languages
