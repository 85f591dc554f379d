/*
 * Turns parsed source files into database rows and full-text documents, skipping those whose
 * stored row already matches. prepare() does the work that needs no store. write_rows() then
 * writes one file's directories, file row, symbols, relations and diagnostics inside a transaction
 * that the caller has opened. store_single() handles one file. store_batch() handles many under
 * one transaction, with a savepoint around each file and a BatchContext shared between them. Both
 * commit only after the full-text index has accepted the documents, and emit FileStored only after
 * the commit.
 */
#include "core/indexer/storage.h"

#include <fmt/format.h>

#include <optional>
#include <unordered_map>

#include "core/path.h"
#include "core/resolver.h"
#include "core/store/log.h"
#include "languages/display.h"
#include "platform/result.h"
#include "platform/rt.h"

namespace kestrova::core {

namespace {

// Keeps order and length, so element i of the result is element i of the input; prepare() relies
// on this to fill display_json by index. Positions are only cast, not shifted.
std::vector<ExtractedSymbol> to_store(const std::vector<languages::ExtractedSymbol>& symbols) {
    std::vector<ExtractedSymbol> out;
    out.reserve(symbols.size());
    for (const auto& s : symbols) {
        out.push_back(ExtractedSymbol{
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
            .display_json = std::nullopt,
        });
    }
    return out;
}

std::vector<ExtractedRelation> to_store(
    const std::vector<languages::ExtractedRelation>& relations) {
    std::vector<ExtractedRelation> out;
    out.reserve(relations.size());
    for (const auto& r : relations) {
        // The values are given by position, so their order must match the field order of the
        // target struct.
        out.push_back({r.source_symbol, r.target_name, r.kind, static_cast<std::size_t>(r.line),
                       static_cast<std::size_t>(r.col)});
    }
    return out;
}

std::vector<ExtractedDiagnostic> to_store(
    const std::vector<languages::ExtractedDiagnostic>& diagnostics) {
    std::vector<ExtractedDiagnostic> out;
    out.reserve(diagnostics.size());
    for (const auto& d : diagnostics) {
        out.push_back({d.severity, static_cast<std::size_t>(d.line_start),
                       static_cast<std::size_t>(d.line_end), static_cast<std::size_t>(d.col_start),
                       static_cast<std::size_t>(d.col_end), d.message});
    }
    return out;
}

// Joins the names with single spaces, in input order and with duplicates kept: symbols open,
// close, open give "open close open". No symbols give an empty string.
std::string symbol_names(const std::vector<languages::ExtractedSymbol>& symbols) {
    std::string names;
    for (const auto& s : symbols) {
        if (!names.empty()) names += ' ';
        names += s.name;
    }
    return names;
}

// What announce() needs from write_rows(): the event carries this path relative to the project
// root, not the key the row is stored under.
struct Written {
    std::int64_t file_id = 0;
    std::string relative;
};

// What one store_batch call looks up once: the recorded root, and the directory rows
// written so far in its transaction.
struct BatchContext {
    // Kept as a Result so that a failed lookup does not end the batch here; write_rows() returns
    // its error for each file instead.
    Result<std::string> root;  // as project_root() gives it
    // Keyed by directory path relative to the root. An entry may only stay while its row does, so
    // a rollback has to empty the map.
    std::unordered_map<std::string, std::int64_t> directories;
    // The relation targets found so far; cleared whenever symbols go (a file cleared, a
    // file's rows rolled back).
    Store::FirstSymbolIds first_symbols;
};

// The stored row of `key`, when there is one: its id and whether it differs from `file`.
struct StoredRow {
    std::int64_t id = 0;
    bool changed = false;
};

[[nodiscard]] Result<std::optional<StoredRow>> stored_row(Store& store, const std::string& key,
                                                          const ParsedFile& file) {
    // A NULL language is read as an empty string, so it compares equal to a file without a
    // language.
    auto stmt = store.prepare_cached(
        "SELECT id, mtime, hash, COALESCE(language, ''), language_version FROM files "
        "WHERE path = ?1");
    KESTROVA_FORWARD_ERROR(stmt);
    KESTROVA_TRY(stmt->bind(1, std::string_view(key)));
    auto row = stmt->step();
    KESTROVA_FORWARD_ERROR(row);
    // An empty optional means no row at all, which callers pass on as is_new; that differs from a
    // row that is present but changed.
    if (!*row) return std::optional<StoredRow>{};
    std::int64_t id = 0;
    std::int64_t mtime = 0;
    std::string hash;
    std::string language;
    std::int64_t version = 0;
    KESTROVA_TRY(stmt->read_columns(0, id, mtime, hash, language, version));
    // All four values must match. A stored mtime of 100 against 101 counts as changed even when
    // the hash is equal, and a raised language_version makes an untouched file be stored again.
    const bool same = mtime == file.mtime && hash == file.hash && language == file.language &&
                      version == static_cast<std::int64_t>(file.language_version);
    return std::optional<StoredRow>{StoredRow{id, !same}};
}

[[nodiscard]] Result<void> run_cached(Store& store, std::string_view sql) {
    auto stmt = store.prepare_cached(sql);
    KESTROVA_FORWARD_ERROR(stmt);
    return stmt->run();
}

// Everything between the transaction's start and its commit; none when the key lies outside
// the project root (nothing written). `is_new` says that no row of the key exists, so that
// there is nothing of it to clear.
[[nodiscard]] Result<std::optional<Written>> write_rows(const PreparedFile& prepared, Store& store,
                                                        const std::string& key,
                                                        bool resolve_imports, bool is_new,
                                                        BatchContext& context) {
    const ParsedFile& file = prepared.file;
    if (!context.root) return std::unexpected(context.root.error());
    auto relative = try_relative_path(key, *context.root);
    if (!relative) {
        emit(Level::Warn, kStorageLogTarget,
             fmt::format("Skipping file outside project root: {} (root: {})", key, *context.root));
        return std::optional<Written>{};
    }

    // Stays empty for a file directly under the root. "src/a/b.cpp" has its last slash at 5, so
    // dir is "src/a"; "main.cpp" has no slash and gets no directory.
    std::optional<std::int64_t> directory_id;
    const auto slash = relative->rfind('/');
    if (slash != std::string::npos && slash != 0) {
        const std::string dir = relative->substr(0, slash);
        if (auto it = context.directories.find(dir); it != context.directories.end()) {
            directory_id = it->second;
        } else {
            auto id = store.upsert_directory_chain(dir);
            KESTROVA_FORWARD_ERROR(id);
            directory_id = *id;
            context.directories.emplace(dir, *id);
        }
    }

    // Comes before the clearing and inserting below, since these all need the file's id.
    auto file_id = store.upsert_file(key, std::string_view(file.language), file.language_version,
                                     file.hash, file.mtime, directory_id);
    KESTROVA_FORWARD_ERROR(file_id);

    // Old rows go before new ones are inserted, otherwise a changed file would keep both sets. The
    // cached targets are dropped too, as they may name symbols that are about to be deleted.
    if (!is_new) {
        context.first_symbols.clear();
        KESTROVA_TRY(store.clear_relations_for_file(*file_id));
        KESTROVA_TRY(store.clear_symbols_for_file(*file_id));
        KESTROVA_TRY(store.clear_diagnostics_for_file(*file_id));
    }
    KESTROVA_TRY(store.insert_diagnostics(*file_id, prepared.diagnostics));
    auto ids = store.insert_symbols(*file_id, prepared.symbols, file.parents);
    KESTROVA_FORWARD_ERROR(ids);
    // Needs the ids that insert_symbols() returned, so symbols have to be inserted first.
    KESTROVA_TRY(store.insert_relations(prepared.relations, *ids, &context.first_symbols));
    if (resolve_imports) {
        // Runs last, once the file's own symbols and relations are in the store.
        auto resolved = resolve_file_relations_in(store, ResolveScopeFile{*file_id, key, is_new});
        KESTROVA_FORWARD_ERROR(resolved);
    }
    return std::optional<Written>{Written{*file_id, std::move(*relative)}};
}

// Make a new one for each transaction: the ids it gathers may belong to rows that exist only if
// that transaction commits.
BatchContext batch_context(Store& store) {
    return BatchContext{store.project_root(), {}, {}};
}

void announce(EventBus& bus, const PreparedFile& file, const Written& written) {
    bus.emit(FileStored{written.relative, file.file.language, written.file_id,
                        static_cast<std::uint64_t>(file.diagnostics.size())});
}

}  // namespace

PreparedFile prepare(ParsedFile file) {
    PreparedFile out;
    out.symbols = to_store(file.symbols);
    // to_store() leaves display_json empty; it is filled here, and only for symbols that have a
    // display.
    for (std::size_t i = 0; i < out.symbols.size(); ++i) {
        if (file.symbols[i].display) {
            out.symbols[i].display_json = languages::to_json(*file.symbols[i].display);
        }
    }
    out.relations = to_store(file.relations);
    out.diagnostics = to_store(file.diagnostics);
    // A file without a language gets no document and so stays out of the full-text index, though
    // its rows are still written. The document's path is set later, when the key is known.
    if (!file.language.empty()) {
        out.document =
            IndexedFile{{}, std::move(file.content), file.language, symbol_names(file.symbols)};
    }
    // Cleared only after the conversions and symbol_names() have read them. The parents, hash,
    // mtime and language stay, because write_rows() takes them from out.file.
    file.content.clear();
    file.symbols.clear();
    file.relations.clear();
    file.diagnostics.clear();
    out.file = std::move(file);
    return out;
}

// Returns false both for an unchanged file and for one outside the project root; neither is
// indexed or announced. Imports are always resolved here, unlike in store_batch(), where the
// caller chooses.
Result<bool> store_single(const ParsedFile& file, Store& store, const SearchIndex& search,
                          EventBus& bus) {
    const std::string key = store.file_key(file.path);
    auto row = stored_row(store, key, file);
    KESTROVA_FORWARD_ERROR(row);
    if (*row && !(*row)->changed) return false;

    PreparedFile prepared = prepare(file);
    auto tx = store.begin_write();
    KESTROVA_FORWARD_ERROR(tx);
    auto context = batch_context(store);
    auto written = write_rows(prepared, store, key, true, !*row, context);
    KESTROVA_FORWARD_ERROR(written);
    if (!*written) return false;
    if (prepared.document) {
        prepared.document->path = key;
        // Comes before the commit, so a failure in the index returns an error and the rows are not
        // committed.
        KESTROVA_TRY(search.index_files_batch({std::move(*prepared.document)}));
    }
    KESTROVA_TRY(std::move(*tx).commit());
    announce(bus, prepared, **written);
    return true;
}

Result<void> remove_file(Store& store, const SearchIndex& search, std::string_view path) {
    auto key = store.stored_key_of(path);
    KESTROVA_FORWARD_ERROR(key);
    // If the store fails, its error is returned and the full-text entry is left alone.
    if (auto r = store.remove_file(*key); !r) return r;
    return search.remove_file(*key);
}

// Prepares a copy of each file, so the caller's vector is unchanged, then passes the copies to the
// overload below.
Result<BatchOutcome> store_batch(const std::vector<ParsedFile>& files, Store& store,
                                 const SearchIndex& search, EventBus& bus, bool resolve_imports) {
    std::vector<PreparedFile> prepared;
    prepared.reserve(files.size());
    for (const auto& file : files) prepared.push_back(prepare(file));
    return store_batch(prepared, store, search, bus, resolve_imports);
}

// Takes the documents out of `files`, so the elements are not fit to be stored a second time. An
// error in one file's rows is recorded in outcome.failed and the rest go on; a failed savepoint
// statement or full-text write fails the whole batch with nothing committed.
Result<BatchOutcome> store_batch(std::vector<PreparedFile>& files, Store& store,
                                 const SearchIndex& search, EventBus& bus, bool resolve_imports) {
    BatchOutcome outcome;
    auto tx = store.begin_write();
    KESTROVA_FORWARD_ERROR(tx);
    auto context = batch_context(store);
    // The recorded root as file_key reads it.
    auto recorded = store.get_metadata("project_root");
    KESTROVA_FORWARD_ERROR(recorded);

    // Which files are to be written, and their documents.
    struct Pending {
        // Points into `files`, which must not grow or shrink while pending and announced are in
        // use.
        PreparedFile* file;
        std::string key;
        bool is_new;
    };
    std::vector<Pending> pending;
    std::vector<IndexedFile> documents;
    for (auto& file : files) {
        std::string key = *recorded ? Store::key_below(**recorded, file.file.path) : file.file.path;
        auto row = stored_row(store, key, file.file);
        KESTROVA_FORWARD_ERROR(row);
        if (*row && !(*row)->changed) {
            ++outcome.unchanged;
            continue;
        }
        // When the root could not be read, this check is passed over and no document is collected
        // below. The file still becomes pending, and write_rows() then reports the root's error
        // for it.
        if (context.root && !try_relative_path(key, *context.root)) {
            emit(Level::Warn, kStorageLogTarget,
                 fmt::format("Skipping file outside project root: {} (root: {})", key,
                             *context.root));
            ++outcome.outside;
            continue;
        }
        if (file.document && context.root) {
            file.document->path = key;
            documents.push_back(std::move(*file.document));
            file.document.reset();
        }
        pending.push_back({&file, std::move(key), !*row});
    }

    // The documents go into the full-text index on a thread of their own while the rows are
    // written here, and the rows are committed only once the documents are: a crash in
    // between leaves documents newer than their rows, which the next run writes again.
    platform::rt::JoinHandle<Result<void>> full_text;
    if (!documents.empty()) {
        full_text = platform::rt::spawn(
            [&search, &documents] { return search.index_files_batch(documents); });
    }
    // With no documents no thread was started, so there is nothing to join. Otherwise there are
    // two ways to fail: the thread did not finish properly, or the index returned an error.
    auto documents_written = [&]() -> Result<void> {
        if (documents.empty()) return {};
        auto joined = full_text.join();
        if (!joined) return std::unexpected(KestrovaError::Other("the full-text writer stopped"));
        return std::move(*joined);
    };

    std::vector<std::pair<const PreparedFile*, Written>> announced;
    Result<void> status;
    for (const auto& p : pending) {
        status = run_cached(store, "SAVEPOINT store_file");
        // Leaves the loop rather than the function: the thread holds references to `documents`, so
        // it has to be joined first.
        if (!status) break;
        auto written = write_rows(*p.file, store, p.key, resolve_imports, p.is_new, context);
        if (!written) {
            status = run_cached(store, "ROLLBACK TO store_file");
            if (!status) break;
            // Directory rows and symbols of the file went with it.
            context.directories.clear();
            context.first_symbols.clear();
            outcome.failed.emplace_back(p.file->file.path, written.error());
        } else if (!*written) {
            ++outcome.outside;
        } else {
            announced.emplace_back(p.file, std::move(**written));
            ++outcome.stored;
        }
        // Needed after a rollback as well, because ROLLBACK TO undoes the changes but leaves the
        // savepoint open.
        status = run_cached(store, "RELEASE store_file");
        if (!status) break;
    }
    // Joined before either result is looked at, so that no return below can leave the thread
    // running.
    auto texts = documents_written();
    KESTROVA_FORWARD_ERROR(status);
    KESTROVA_FORWARD_ERROR(texts);
    KESTROVA_TRY(std::move(*tx).commit());
    for (const auto& [file, written] : announced) announce(bus, *file, written);
    return outcome;
}

}  // namespace kestrova::core
