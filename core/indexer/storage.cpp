#include "core/indexer/storage.h"

#include <fmt/format.h>

#include <optional>

#include "core/path.h"
#include "core/resolver.h"
#include "core/store/log.h"
#include "platform/result/result.h"

namespace kestrova_core::indexer::storage {

namespace log = store::log;
namespace stored = kestrova_core::parser::types;
namespace extracted = kestrova_languages::parser;
using core::events::FileStored;

namespace {

std::vector<stored::ExtractedSymbol> to_store(
    const std::vector<extracted::ExtractedSymbol>& symbols) {
    std::vector<stored::ExtractedSymbol> out;
    out.reserve(symbols.size());
    for (const auto& s : symbols) {
        out.push_back(stored::ExtractedSymbol{
            .name = s.name,
            .kind = s.kind,
            .line_start = static_cast<std::size_t>(s.line_start),
            .line_end = static_cast<std::size_t>(s.line_end),
            .col_start = static_cast<std::size_t>(s.col_start),
            .col_end = static_cast<std::size_t>(s.col_end),
            .signature = s.signature,
            .visibility = s.visibility,
            .doc_comment = s.doc_comment,
            .display = s.display,
        });
    }
    return out;
}

std::vector<stored::ExtractedRelation> to_store(
    const std::vector<extracted::ExtractedRelation>& relations) {
    std::vector<stored::ExtractedRelation> out;
    out.reserve(relations.size());
    for (const auto& r : relations) {
        out.push_back({r.source_symbol, r.target_name, r.kind, static_cast<std::size_t>(r.line),
                       static_cast<std::size_t>(r.col)});
    }
    return out;
}

std::vector<stored::ExtractedDiagnostic> to_store(
    const std::vector<extracted::ExtractedDiagnostic>& diagnostics) {
    std::vector<stored::ExtractedDiagnostic> out;
    out.reserve(diagnostics.size());
    for (const auto& d : diagnostics) {
        out.push_back({d.severity, static_cast<std::size_t>(d.line_start),
                       static_cast<std::size_t>(d.line_end), static_cast<std::size_t>(d.col_start),
                       static_cast<std::size_t>(d.col_end), d.message});
    }
    return out;
}

search::IndexedFile document_of(const ParsedFile& file, const std::string& key) {
    std::string names;
    for (const auto& s : file.symbols) {
        if (!names.empty()) names += ' ';
        names += s.name;
    }
    return {key, file.content, file.language, std::move(names)};
}

struct Written {
    std::int64_t file_id = 0;
    std::string relative;
};

// Everything between the transaction's start and its commit; none when the key lies outside
// the project root (nothing written).
[[nodiscard]] Result<std::optional<Written>> write_rows(const ParsedFile& file, store::Store& store,
                                                        const std::string& key,
                                                        bool resolve_imports) {
    auto root = store.project_root();
    KESTROVA_FORWARD_ERROR(root);
    auto relative = path::try_relative_path(key, *root);
    if (!relative) {
        log::emit(log::Level::Warn, kLogTarget,
                  fmt::format("Skipping file outside project root: {} (root: {})", key, *root));
        return std::optional<Written>{};
    }

    std::optional<std::int64_t> directory_id;
    const auto slash = relative->rfind('/');
    if (slash != std::string::npos && slash != 0) {
        auto dir = store.upsert_directory_chain(std::string_view(*relative).substr(0, slash));
        KESTROVA_FORWARD_ERROR(dir);
        directory_id = *dir;
    }

    auto earlier = store.get_file_by_path(key);
    KESTROVA_FORWARD_ERROR(earlier);
    const bool is_new = !earlier->has_value();

    auto file_id = store.upsert_file(key, std::string_view(file.language), file.language_version,
                                     file.hash, file.mtime, directory_id);
    KESTROVA_FORWARD_ERROR(file_id);

    KESTROVA_TRY(store.clear_relations_for_file(*file_id));
    KESTROVA_TRY(store.clear_symbols_for_file(*file_id));
    KESTROVA_TRY(store.clear_diagnostics_for_file(*file_id));
    KESTROVA_TRY(store.insert_diagnostics(*file_id, to_store(file.diagnostics)));
    auto ids = store.insert_symbols(*file_id, to_store(file.symbols), file.parents);
    KESTROVA_FORWARD_ERROR(ids);
    KESTROVA_TRY(store.insert_relations(to_store(file.relations), *ids));
    if (resolve_imports) {
        auto resolved = resolver::resolve_file_relations_in(
            store, resolver::ResolveScopeFile{*file_id, key, is_new});
        KESTROVA_FORWARD_ERROR(resolved);
    }
    return std::optional<Written>{Written{*file_id, std::move(*relative)}};
}

void announce(core::bus::EventBus& bus, const ParsedFile& file, const Written& written) {
    bus.emit(FileStored{written.relative, file.language, written.file_id,
                        static_cast<std::uint64_t>(file.diagnostics.size())});
}

}  // namespace

Result<bool> store_single(const ParsedFile& file, store::Store& store,
                          const search::SearchIndex& search, core::bus::EventBus& bus) {
    const std::string key = store.file_key(file.path);
    auto changed =
        store.needs_reindex(key, file.mtime, file.hash, file.language, file.language_version);
    KESTROVA_FORWARD_ERROR(changed);
    if (!*changed) return false;

    auto tx = store.begin_write();
    KESTROVA_FORWARD_ERROR(tx);
    auto written = write_rows(file, store, key, true);
    KESTROVA_FORWARD_ERROR(written);
    if (!*written) return false;
    if (!file.language.empty()) {
        KESTROVA_TRY(search.index_files_batch({document_of(file, key)}));
    }
    KESTROVA_TRY(std::move(*tx).commit());
    announce(bus, file, **written);
    return true;
}

Result<void> remove_file(store::Store& store, const search::SearchIndex& search,
                         std::string_view path) {
    auto key = store.stored_key_of(path);
    KESTROVA_FORWARD_ERROR(key);
    if (auto r = store.remove_file(*key); !r) return r;
    return search.remove_file(*key);
}

Result<BatchOutcome> store_batch(const std::vector<ParsedFile>& files, store::Store& store,
                                 const search::SearchIndex& search, core::bus::EventBus& bus,
                                 bool resolve_imports) {
    BatchOutcome outcome;
    auto tx = store.begin_write();
    KESTROVA_FORWARD_ERROR(tx);

    std::vector<search::IndexedFile> documents;
    std::vector<std::pair<const ParsedFile*, Written>> announced;
    for (const auto& file : files) {
        const std::string key = store.file_key(file.path);
        auto changed =
            store.needs_reindex(key, file.mtime, file.hash, file.language, file.language_version);
        KESTROVA_FORWARD_ERROR(changed);
        if (!*changed) {
            ++outcome.unchanged;
            continue;
        }
        KESTROVA_TRY(store.execute("SAVEPOINT store_file"));
        auto written = write_rows(file, store, key, resolve_imports);
        if (!written) {
            KESTROVA_TRY(store.execute("ROLLBACK TO store_file"));
            outcome.failed.emplace_back(file.path, written.error());
        } else if (!*written) {
            ++outcome.outside;
        } else {
            if (!file.language.empty()) documents.push_back(document_of(file, key));
            announced.emplace_back(&file, std::move(**written));
            ++outcome.stored;
        }
        KESTROVA_TRY(store.execute("RELEASE store_file"));
    }
    if (!documents.empty()) {
        KESTROVA_TRY(search.index_files_batch(documents));
    }
    KESTROVA_TRY(std::move(*tx).commit());
    for (const auto& [file, written] : announced) announce(bus, *file, written);
    return outcome;
}

}  // namespace kestrova_core::indexer::storage
