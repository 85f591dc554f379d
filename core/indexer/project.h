#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "core/error.h"
#include "core/events/bus.h"
#include "languages/config.h"

// Indexing a whole project folder into its index folder: the walk, parsing on every core,
// and storage in batches under the store lock. What a re-run finds unchanged (same mtime,
// hash, language and language version) is read and hashed but not parsed again; files
// gone from disk are removed from the index.
namespace kestrova::core {

struct Progress {
    std::size_t total = 0;  // files found by the walk
    std::size_t done = 0;   // files handled so far
    std::size_t stored = 0;
    std::size_t unchanged = 0;
    std::size_t failed = 0;
};

struct Options {
    std::size_t jobs = 0;     // parsing threads; 0 = one per core
    std::size_t batch = 256;  // files per store transaction
    // Called on the calling thread after every batch and once at the end.
    std::function<void(const Progress&)> on_progress;
};

struct Report {
    std::filesystem::path root;      // the real project folder
    std::filesystem::path database;  // the index database written
    Progress progress;
    std::size_t removed = 0;           // stored files no longer in the folder
    std::size_t imports_resolved = 0;  // import relations linked to files by this run
};

// Indexes `root` into the index folder of the current user. The folder's index must be
// empty or belong to this same folder: an index recorded for another root is refused, since
// two roots can map to one index folder. Files that cannot be read or parsed are counted as
// failed and logged; they do not end the run.
[[nodiscard]] Result<Report> index_project(const std::filesystem::path& root,
                                           const languages::LanguageRegistry& registry,
                                           EventBus& bus, const Options& options);

}  // namespace kestrova::core
