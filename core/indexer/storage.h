#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/events/bus.h"
#include "core/indexer/types.h"
#include "core/search.h"
#include "core/store/extracted.h"
#include "core/store/store.h"

// Writing one parsed file into the code index and taking one out again. The caller holds the
// store lock for the whole call.
namespace kestrova::core {

inline constexpr std::string_view kStorageLogTarget = "kestrova_core::indexer::storage";

// Stores the file's rows, symbols, relations and diagnostics and resolves its imports, all in
// one transaction (its own, or the caller's when one is open), then replaces its full-text
// document and announces it with FileStored. True when written; false when nothing was
// written because the file is unchanged or lies outside the project root.
//
// The full-text document is written before the rows are committed: a failure there rolls
// the rows back, so the unchanged-file test cannot later hide a document that was never
// written; a crash between the two leaves the rows older than the document, and the next
// store of the file writes both again.
[[nodiscard]] Result<bool> store_single(const ParsedFile& file, Store& store,
                                        const SearchIndex& search, EventBus& bus);

// Deletes the file's row (its symbols, relations and diagnostics go with it) and its
// full-text document. A path with no row is no error.
[[nodiscard]] Result<void> remove_file(Store& store, const SearchIndex& search,
                                       std::string_view path);

// A parsed file made ready for the writer, on the thread that parsed it: its records in the
// store's form (symbol displays already JSON) and its full-text document (without its path,
// the key the writer gives it; none when no language parsed it). `file` keeps the rest.
struct PreparedFile {
    ParsedFile file;
    std::vector<ExtractedSymbol> symbols;
    std::vector<ExtractedRelation> relations;
    std::vector<ExtractedDiagnostic> diagnostics;
    std::optional<IndexedFile> document;
};

PreparedFile prepare(ParsedFile file);

// What store_batch did with each file.
struct BatchOutcome {
    std::size_t stored = 0;
    std::size_t unchanged = 0;
    std::size_t outside = 0;
    // Files whose rows could not be written: (path, error). Their earlier rows stay.
    std::vector<std::pair<std::string, KestrovaError>> failed;
};

// store_single for many files at once: one transaction and one full-text commit for the
// batch, each file under a savepoint of its own, so that a file whose rows fail leaves the
// others stored. A full-text or commit failure is returned and leaves the store as it was.
// Without `resolve_imports` the imports are left for one resolution over the whole index
// afterwards: resolving per new file looks through every other file's unresolved imports,
// which over a whole tree costs the square of its size.
[[nodiscard]] Result<BatchOutcome> store_batch(const std::vector<ParsedFile>& files, Store& store,
                                               const SearchIndex& search, EventBus& bus,
                                               bool resolve_imports = true);

// store_batch of prepared files; their documents are moved out. The documents are written
// while the rows are, on a thread of their own.
[[nodiscard]] Result<BatchOutcome> store_batch(std::vector<PreparedFile>& files, Store& store,
                                               const SearchIndex& search, EventBus& bus,
                                               bool resolve_imports = true);

}  // namespace kestrova::core
