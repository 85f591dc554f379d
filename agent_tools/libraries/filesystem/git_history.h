#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kestrova::tools::files {

struct CommitSummary {
    std::string sha;
    std::string date;
    std::string author;
    std::vector<std::string> co_authors;
    std::vector<std::string> trailers;
    std::string subject;
    std::optional<std::string> body;

    bool operator==(const CommitSummary&) const = default;
};

struct FileHistory {
    // "clean", "modified", "added", "untracked", "ignored", "conflicted" or "unknown".
    std::string status;
    std::optional<CommitSummary> last_change;
    std::optional<std::vector<CommitSummary>> commits;
    std::optional<std::string> note;
};

// The walk's limits: commits looked at, and time spent.
inline constexpr uint64_t kMaxWalkedCommits = 50000;
inline constexpr int64_t kWalkBudgetMs = 250;
// Most commits a reader may ask to list.
inline constexpr uint64_t kMaxListedCommits = 50;

// How one file stands in git: its work-tree status, the newest commit that
// changed it and, with a limit of at least 1, up to min(limit, 50) such commits.
// Nothing outside a work tree. Never fails: git problems show as "unknown" or a note.
std::optional<FileHistory> file_history(const std::filesystem::path& file, uint64_t limit,
                                        bool full);

// The walk's budget; the defaults are the reading tools'.
struct WalkBudget {
    uint64_t max_commits = kMaxWalkedCommits;
    int64_t max_ms = kWalkBudgetMs;
};
std::optional<FileHistory> file_history(const std::filesystem::path& file, uint64_t limit,
                                        bool full, const WalkBudget& budget);

nlohmann::json to_json(const CommitSummary& c);
nlohmann::json to_json(const FileHistory& h);

}  // namespace kestrova::tools::files
