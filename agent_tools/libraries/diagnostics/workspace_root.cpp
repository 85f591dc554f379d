#include "agent_tools/libraries/diagnostics/workspace_root.h"

#include <fcntl.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "agent_tools/libraries/shell/file_stamp.h"
#include "platform/os.h"

namespace kestrova::tools::diagnostics {
namespace {

namespace fs = std::filesystem;

// A manifest a person writes is far smaller; a larger one is left to cargo.
constexpr std::uint64_t kMaxManifestBytes = 4 * 1024 * 1024;
// Crates whose root is remembered at once; past that the oldest answers are asked again.
constexpr std::size_t kMaxRemembered = 256;

// The files cargo reads to find a workspace's root from `crate_dir`: the crate's manifest and
// configuration, and the same of every folder above it.
std::vector<fs::path> files_read(const fs::path& crate_dir) {
    std::vector<fs::path> out;
    fs::path at = crate_dir;
    for (;;) {
        for (const char* name : {"Cargo.toml", ".cargo/config.toml", ".cargo/config"})
            out.push_back(at / name);
        if (at == at.root_path() || !at.has_relative_path()) break;
        at = at.parent_path();
    }
    return out;
}

struct Remembered {
    fs::path root;
    shell::StampedFiles read;
};

std::mutex g_mutex;
std::map<std::pair<std::string, fs::path>, Remembered> g_known;

}  // namespace

bool may_name_workspace_root(std::string_view manifest) {
    if (manifest.find("\\u") != std::string_view::npos ||
        manifest.find("\\U") != std::string_view::npos)
        return true;
    for (std::size_t at = manifest.find("workspace"); at != std::string_view::npos;
         at = manifest.find("workspace", at + 1)) {
        const std::size_t line = manifest.rfind('\n', at);
        const std::size_t from = line == std::string_view::npos ? 0 : line + 1;
        std::string before;
        for (const char c : manifest.substr(from, at - from)) {
            if (c != ' ' && c != '\t') before.push_back(c);
        }
        if (before != "[" && before != "[\"" && before != "['") return true;
    }
    return false;
}

std::optional<fs::path> workspace_root_of(const fs::path& crate_dir, int crate_handle,
                                          const std::string& cargo,
                                          const std::function<std::optional<fs::path>()>& ask) {
    if (!crate_dir.is_absolute()) return ask();
    const std::int64_t started = shell::stamp_clock_now();
    // Stamped before anything is read or asked: a change after this shows at the next check.
    shell::StampedFiles read;
    bool above = false;
    for (const fs::path& file : files_read(crate_dir)) {
        read.emplace_back(file, shell::stamp_of(file));
        if (read.back().second.exists && file.filename() == "Cargo.toml" &&
            file.parent_path() != crate_dir)
            above = true;
    }
    if (!above) {
        const auto manifest =
            platform::os::read_all_at(crate_handle, "Cargo.toml", kMaxManifestBytes + 1);
        if (manifest && manifest->size() <= kMaxManifestBytes &&
            !may_name_workspace_root(*manifest))
            return crate_dir;
    }

    std::pair<std::string, fs::path> key{cargo, crate_dir};
    {
        std::lock_guard lock(g_mutex);
        if (auto it = g_known.find(key); it != g_known.end() && shell::stamps_hold(it->second.read))
            return it->second.root;
    }
    const auto named = ask();
    std::lock_guard lock(g_mutex);
    if (!named) {
        g_known.erase(key);
        return named;
    }
    // A root that `package.workspace` names beside the crate: its manifest too.
    const fs::path root_manifest = *named / "Cargo.toml";
    bool listed = false;
    for (const auto& [file, stamp] : read) listed = listed || file == root_manifest;
    if (!listed) read.emplace_back(root_manifest, shell::stamp_of(root_manifest));
    if (shell::changed_near(read, started)) {
        g_known.erase(key);
        return named;
    }
    if (g_known.size() >= kMaxRemembered && !g_known.contains(key)) g_known.clear();
    g_known.insert_or_assign(std::move(key), Remembered{*named, std::move(read)});
    return named;
}

}  // namespace kestrova::tools::diagnostics
