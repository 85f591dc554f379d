/*
 * Holds git output in one process-wide map behind a mutex. A caller builds a key with key_of,
 * tries recall, and on a miss runs git and passes the output to keep under the same key. Stale
 * entries are dropped when recall meets them, not in the background.
 */
#include "agent_tools/libraries/git/listings.h"

#include <sys/stat.h>

#include <map>
#include <mutex>

#include <fmt/format.h>

namespace kestrova::tools::git {
namespace {

namespace fs = std::filesystem;

// Listings remembered at once (a few per repository and submodule); past that, all are asked
// again. The largest kept: an index's listing is cut to its submodules before it is kept.
constexpr std::size_t kMaxKept = 512;
constexpr std::size_t kMaxKeptBytes = 1024 * 1024;

struct Kept {
    std::string text;
    shell::StampedFiles files;
};

std::mutex g_mutex;
std::map<std::string, Kept> g_kept;

}  // namespace

std::string RememberedListings::key_of(
    const std::string& program, const std::vector<std::string>& args, int cwd_handle,
    const std::vector<std::pair<std::string, std::string>>& env) {
    struct stat st {};
    // An empty key means "do not remember": recall misses on it and keep ignores it.
    if (cwd_handle < 0 || ::fstat(cwd_handle, &st) != 0) return {};
    std::string key = fmt::format("{}:{}", st.st_dev, st.st_ino);
    // The NUL separators keep arguments "ab", "c" apart from "a", "bc".
    key.push_back('\0');
    key += program;
    for (const std::string& a : args) {
        key.push_back('\0');
        key += a;
    }
    for (const auto& [name, value] : env) {
        key.push_back('\0');
        key += name;
        key.push_back('=');
        key += value;
    }
    return key;
}

std::optional<std::string> RememberedListings::recall(const std::string& key,
                                                      const std::vector<fs::path>& rests_on) {
    if (key.empty()) return std::nullopt;
    std::lock_guard lock(g_mutex);
    auto it = g_kept.find(key);
    if (it == g_kept.end()) return std::nullopt;
    const shell::StampedFiles& files = it->second.files;
    bool same = files.size() >= rests_on.size();
    // Order matters here. Files past the end of rests_on, such as those the listing named, are
    // checked by stamp alone.
    for (std::size_t i = 0; same && i < rests_on.size(); ++i) same = files[i].first == rests_on[i];
    if (!same || !shell::stamps_hold(files)) {
        g_kept.erase(it);
        return std::nullopt;
    }
    return it->second.text;
}

void RememberedListings::keep(const std::string& key, std::string text, shell::StampedFiles files,
                              std::int64_t started) {
    if (key.empty()) return;
    std::lock_guard lock(g_mutex);
    if (text.size() > kMaxKeptBytes || shell::changed_near(files, started)) {
        // An earlier entry goes too, so the next recall misses.
        g_kept.erase(key);
        return;
    }
    // Replacing a key already present adds no entry, so a full map is not emptied for it.
    if (g_kept.size() >= kMaxKept && !g_kept.contains(key)) g_kept.clear();
    g_kept.insert_or_assign(key, Kept{std::move(text), std::move(files)});
}

}  // namespace kestrova::tools::git
