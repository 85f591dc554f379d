#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

struct sqlite3;

namespace kestrova::core {

// One hit of a search.
struct SearchResult {
    std::string path;
    std::string content;  // a snippet: the first 200 characters and "..." when longer
    std::string language;
    float score = 0;  // relevance, higher is better
};

// A file to put into the index.
struct IndexedFile {
    std::string path;  // the stored file key
    std::string content;
    std::string language;
    std::string symbol_names;  // the file's symbol names joined by single spaces
};

// The schema: four text fields in this order.
struct Schema {
    static constexpr int kPath = 0;
    static constexpr int kContent = 1;
    static constexpr int kLanguage = 2;
    static constexpr int kSymbolNames = 3;
    std::vector<std::string> field_names;
};

// Holds the index's writer lock and pending changes; dropping it without
// commit() discards them.
class IndexWriter {
  public:
    IndexWriter(IndexWriter&&) noexcept;
    IndexWriter& operator=(IndexWriter&&) = delete;
    ~IndexWriter();

    // Removes every document whose path equals `path`.
    [[nodiscard]] Result<void> delete_path(std::string_view path);
    Result<void> add_document(const IndexedFile& file);
    [[nodiscard]] Result<void> commit() &&;

  private:
    friend class SearchIndex;
    explicit IndexWriter(sqlite3* db);
    // The writer's statements, prepared on first use and kept for every later document.
    struct Statements;
    sqlite3* db_;
    bool done_ = false;
    std::unique_ptr<Statements> statements_;
};

// A project's full-text index over file contents and symbol names, one
// document per file, kept in SQLite FTS5 in its folder.
class SearchIndex {
  public:
    static Schema build_schema();

    // Opens the index in `folder`, creating the folder and an empty index when
    // the folder holds no "meta.json".
    [[nodiscard]] static Result<SearchIndex> open(const std::filesystem::path& folder);

    // The writer lock, waited for in steps of 25 ms for about 5 s; a warning is
    // logged when the wait reached one second.
    [[nodiscard]] Result<IndexWriter> writer() const;

    // Replaces each file's document and commits once; a failure leaves the
    // index as it was.
    [[nodiscard]] Result<void> index_files_batch(const std::vector<IndexedFile>& files) const;
    Result<void> remove_file(std::string_view path) const;

    // The best `limit` documents for the query, best first. Terms without a
    // field look in content and symbol_names and combine with OR. A query that
    // cannot be read is retried once with its special characters blanked.
    [[nodiscard]] Result<std::vector<SearchResult>> search(std::string_view query,
                                                           std::size_t limit) const;

    const std::filesystem::path& folder() const { return folder_; }

    // The writer's memory budget in bytes (its page cache).
    static constexpr std::size_t kWriterMemoryBudget = 50'000'000;
    // How long to wait for a busy writer lock, and how often to retry.
    static constexpr std::chrono::milliseconds kRetryStep{25};
    static constexpr std::chrono::seconds kMaxWait{4};

  private:
    explicit SearchIndex(std::filesystem::path folder) : folder_(std::move(folder)) {}
    std::filesystem::path folder_;
    Schema schema_;
};

// One read connection to a project's full-text index, kept for many searches so that its page
// cache stays warm. A rebuild that replaces the database file underneath it is noticed on the
// next search (the file's identity differs from the one opened), which then reads the new
// file. Used by one thread at a time.
class SearchReader {
  public:
    explicit SearchReader(std::filesystem::path folder);
    SearchReader(SearchReader&&) noexcept;
    ~SearchReader();

    // Opens the index (creating an empty one where there is none, as SearchIndex::open does)
    // unless the connection kept is still on the current database file.
    [[nodiscard]] Result<void> ensure_open();
    // As SearchIndex::search, after ensure_open().
    [[nodiscard]] Result<std::vector<SearchResult>> search(std::string_view query,
                                                           std::size_t limit);

    // How many times a connection was opened.
    std::size_t opens() const { return opens_; }
    const std::filesystem::path& folder() const { return folder_; }

  private:
    struct State;
    std::filesystem::path folder_;
    std::unique_ptr<State> state_;
    std::size_t opens_ = 0;
};

// Cuts a content to its snippet: more than 200 characters become the first
// 200 followed by "...".
std::string snippet_of(std::string_view content);

}  // namespace kestrova::core
