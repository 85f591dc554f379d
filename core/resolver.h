#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "core/error.h"
#include "core/store/store.h"

// Links stored import relations to the stored file they name. Purely textual: the import text
// is taken relative to the importing file's folder and looked up among the stored paths and
// their suffixes; no extensions, index files or search paths are tried.
namespace kestrova::core {

struct ResolveScopeAll {};
struct ResolveScopeFile {
    std::int64_t file_id = 0;
    std::string path;     // the file's key as stored
    bool is_new = false;  // the file had no row before this store
};

// All: every unresolved import of the index. File: the file's own unresolved imports and,
// for a new file, other files' unresolved imports whose text contains its name.
using ResolveScope = std::variant<ResolveScopeAll, ResolveScopeFile>;

// The number of relations resolved. Joins an open transaction, or runs in its own.
[[nodiscard]] Result<std::size_t> resolve_file_relations_in(Store& store,
                                                            const ResolveScope& scope);

}  // namespace kestrova::core
