#include "agent_tools/libraries/diagnostics/check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <map>
#include <set>

#include <fmt/format.h>

#include "agent_tools/executor/context.h"
#include "agent_tools/executor/context_handles.h"
#include "agent_tools/framework/loose_params.h"
#include "agent_tools/libraries/diagnostics/confine.h"
#include "agent_tools/libraries/diagnostics/linker.h"
#include "agent_tools/libraries/diagnostics/parse.h"
#include "agent_tools/libraries/diagnostics/workspace_root.h"
#include "agent_tools/libraries/shell/runner.h"
#include "agent_tools/libraries/shell/user_env.h"
#include "core/path.h"
#include "platform/env.h"
#include "platform/os.h"
#include "platform/result.h"
#include "platform/text.h"

namespace kestrova::tools::diagnostics {

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kDefaultTimeoutMs = 120000;
constexpr uint64_t kMaxTimeoutMs = 600000;
constexpr std::size_t kOutputCap = 2 * 1024 * 1024;
constexpr std::size_t kMaxDiagnostics = 100;
// What a failed checker said, kept whole up to this: cargo's error with its causes and a build
// script's output fit; a flood of text does not drown the findings.
constexpr std::size_t kFailureWordsCap = 4096;

enum class Language { TypeScript, Rust };

// How the children of one checker run: confined to a rule set (none where the kernel offers no
// Landlock) with a temporary folder of the call's own, the settings that send its writes where
// they are granted, and the handles of what it writes.
struct Confinement {
    std::optional<platform::landlock::Ruleset> rules;
    std::optional<PrivateTemp> temp;
    std::vector<std::pair<std::string, std::string>> env;
    std::optional<CargoOutputs> cargo;
    std::optional<BuildInfoFolder> build_info;
    // What is tidied after each run (tidy_after): cargo's build folder as the answer names it,
    // cargo's lock files, and the names of the build information files tsc is told to write.
    std::string target_text;
    std::vector<fs::path> lock_files;
    std::vector<std::string> build_info_names;
    // What the checker looks up above the opened folder, granted to read by these handles.
    std::vector<platform::proc::UniqueFd> above;
    // The places outside the opened folder that the project's configuration names, among them
    // (where they really lie): the answer names them.
    std::vector<fs::path> outside;
    // The configurations a build of tsc's was given (in the private temporary folder), each
    // with the project configuration it stands for.
    std::vector<std::pair<std::string, fs::path>> built_from;
    // What the checker writes, bound writable inside the box's namespaces at its real path
    // (the handles are the ones above, or in `held`).
    std::vector<platform::proc::WritableGrant> writable;
    std::vector<platform::proc::UniqueFd> held;
};

// Grants what `fd` holds writable inside the box's namespaces, where it really is.
void bind_writable(Confinement& confinement, int fd) {
    std::error_code ec;
    fs::path at = fs::read_symlink(fmt::format("/proc/self/fd/{}", fd), ec);
    if (!ec && at.is_absolute()) confinement.writable.push_back({fd, std::move(at)});
}

// The files of cargo's home that it writes in place (its lock files), each held by its handle
// and bound writable: only a regular file with no other name, not a link (a hard link would
// carry the writes to wherever its other name lies).
void bind_files(Confinement& confinement, const std::vector<fs::path>& files) {
    for (const fs::path& path : files) {
        platform::proc::UniqueFd file(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct stat st {};
        if (!file || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1)
            continue;
        bind_writable(confinement, file.get());
        confinement.held.push_back(std::move(file));
    }
}

struct Run {
    fs::path cwd;
    int cwd_handle = -1;  // borrowed from the ProjectDir found for it
    std::string project_dir;
    std::string program;
    std::vector<std::string> args;
    std::string checker;
    Language language;
    const Confinement* confinement = nullptr;  // owned by the call
    // Where the checker's relative file names start, when not at `cwd`: cargo names a
    // workspace member's files from the workspace's root.
    std::optional<fs::path> names_from;
    // The project file a failure without a finding of the checker's own is told on: the
    // Cargo.toml or tsconfig file checked.
    fs::path manifest;
    // The workspace's root that cargo named outside the opened folder, as the answers name it:
    // its lock file is only read.
    std::optional<std::string> lock_outside;
};

// A regular file `name` in the folder `dir`, links followed.
bool is_regular_file_in(int dir, const char* name) {
    struct stat st {};
    return ::fstatat(dir, name, &st, 0) == 0 && S_ISREG(st.st_mode);
}

// No tsconfig.json or Cargo.toml a person writes comes near this; one that does is not read
// into memory whole.
constexpr std::size_t kMaxProjectFileBytes = std::size_t{4} << 20;

// The whole text of the file `name` in `dir`; empty when it cannot be read, is not a regular
// file (a FIFO put there must not hold the call) or is larger than any real project file.
// A link is followed, as the checker itself follows it.
std::string read_file_in(int dir, const char* name) {
    auto text = platform::os::read_all_at(dir, name, kMaxProjectFileBytes);
    return text ? std::move(*text) : std::string();
}

// The folded path `rel` without its last component ("" stays "").
std::string parent_rel(std::string_view rel) {
    const auto slash = rel.rfind('/');
    return slash == std::string_view::npos ? std::string() : std::string(rel.substr(0, slash));
}

// The extension of the last component as written: text after its last '.',
// none for names such as ".ts", "." and "..".
std::string extension_of(std::string_view path) {
    while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
    if (const auto slash = path.rfind('/'); slash != std::string_view::npos) {
        path.remove_prefix(slash + 1);
    }
    if (path == "..") return {};
    const auto dot = path.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {};
    return platform::text::ascii_lower(path.substr(dot + 1));
}

std::optional<Language> language_of_extension(const std::string& ext) {
    if (ext == "ts" || ext == "tsx" || ext == "js" || ext == "jsx" || ext == "mjs" ||
        ext == "cjs") {
        return Language::TypeScript;
    }
    if (ext == "rs") return Language::Rust;
    return std::nullopt;
}

// The display text of a project folder below the workspace root, "." for the root.
std::string project_dir_text(const fs::path& dir, const fs::path& root) {
    std::string rel = core::relative_path(dir, root);
    return rel.empty() ? "." : rel;
}

struct TscTarget {
    std::string path;
    std::vector<std::string> args;
    std::string info;  // the name of its build information file
};

ToolError reference_outside(const std::string& ref) {
    return ToolError::InvalidArgument(fmt::format(
        "tsconfig.json reference '{}' leads outside the workspace to a place the check may not "
        "read (the home folder itself, `/`, the temporary folder, a hidden folder or this "
        "program's settings)",
        ref));
}

// Whether the referenced project `ref` (as written in the tsconfig.json of `project`) may be
// checked: it lies inside the workspace, links followed, or outside where the bounds let it be
// read.
std::expected<void, ToolError> reference_readable(const SearchStart& from,
                                                  const ProjectDir& project, const std::string& ref,
                                                  const Bounds& bounds) {
    if (core::contains_nul(ref)) return std::unexpected(reference_outside(ref));
    std::optional<std::string> below;
    const fs::path named(ref);
    if (named.is_absolute()) {
        below = path_below(named.lexically_normal(), from.root_name);
        if (!below) below = path_below(named.lexically_normal(), from.real_root);
    } else if (auto joined =
                   core::resolve_within_root(from.root_name, fs::path(project.rel) / named)) {
        below = path_below(*joined, from.root_name);
    }
    if (below) {
        auto at = resolve_beneath(from.root.get(), from.real_root, *below, core::LinkUse::Follow,
                                  Make::Nothing, from.root_name);
        if (at || at.error() != EXDEV) return {};
    }
    // Outside, it is checked as tsc -b checks it, read only, where it may be read; one that is
    // missing is left to tsc's own words.
    std::error_code ec;
    const fs::path real = fs::canonical(from.real_root / project.rel / named, ec);
    if (ec || bounds.may_read_outside(real)) return {};
    return std::unexpected(reference_outside(ref));
}

std::string plain_json(std::string_view text);
bool has_own_files(const Json& config);

// The tsc runs of a project: with references, one build (`-b`) of the configuration `build`
// (build_configuration) when it could be made, else one run per referenced project and the
// project's own files beside them unless it names none; without, one run of its files. Each keeps
// its build information in `info_dir`, outside the project, whatever the configuration says (an
// output folder or a tsBuildInfoFile may lead anywhere): that only moves the file, the findings
// stay the same. Build mode takes no such name and writes where every referenced configuration
// says, which the check may not.
std::expected<std::vector<TscTarget>, ToolError> tsc_targets(
    const SearchStart& from, const ProjectDir& project, const std::string& text,
    const fs::path& info_dir, const Bounds& bounds, const std::optional<fs::path>& build) {
    std::vector<TscTarget> targets;
    auto args = [&](std::vector<std::string> head, const std::string& info) {
        for (const char* arg : {"--incremental", "--noEmit", "--tsBuildInfoFile"})
            head.emplace_back(arg);
        head.push_back((info_dir / info).string());
        head.emplace_back("--pretty");
        head.emplace_back("false");
        return head;
    };
    for (auto& ref : tsconfig_references(text)) {
        if (auto readable = reference_readable(from, project, ref, bounds); !readable)
            return std::unexpected(std::move(readable.error()));
        const std::string info = name_hash(ref) + ".tsbuildinfo";
        targets.push_back({ref, args({"-p", ref}, info), info});
    }
    // With references, one build checks them all as `tsc -b` does.
    if (!targets.empty() && build)
        return std::vector<TscTarget>{
            {".", {"-b", build->string(), "--verbose", "--pretty", "false"}, ""}};
    if (targets.empty() || has_own_files(Json::parse(plain_json(text), nullptr, false)))
        targets.push_back({".", args({}, "tsconfig.tsbuildinfo"), "tsconfig.tsbuildinfo"});
    return targets;
}

// Whether the file `name` in `dir` is a script node can run: JavaScript, or a script whose
// first line starts it with node (not a shell wrapper such as some package managers put in
// node_modules/.bin).
bool runs_under_node(int dir, const std::string& name) {
    platform::proc::UniqueFd fd(
        ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    char head[256];
    const ssize_t n = ::read(fd.get(), head, sizeof head);
    if (n < 0) return false;
    const std::string_view first(head, static_cast<std::size_t>(n));
    if (!first.starts_with("#!")) return true;
    return first.substr(0, first.find('\n')).find("node") != std::string_view::npos;
}

// --- what the checkers look up above the opened folder -----------------------------------

// The folders above the opened folder, nearest first, where it really lies: cargo and node walk
// up from the folder they really run in.
std::vector<fs::path> folders_above(const fs::path& real_root) {
    fs::path at = real_root.lexically_normal();
    if (!at.has_filename()) at = at.parent_path();
    std::vector<fs::path> out;
    if (!at.is_absolute()) return out;
    while (at != at.root_path()) {
        at = at.parent_path();
        out.push_back(at);
    }
    return out;
}

// A handle on `name` in the folder `folder` above the opened folder: a regular file (links
// followed, as the checker follows them), or with `folder_wanted` a folder that is not a link.
platform::proc::UniqueFd entry_above(const fs::path& folder, const char* name, bool folder_wanted) {
    const int flags = O_PATH | O_CLOEXEC | (folder_wanted ? O_DIRECTORY | O_NOFOLLOW : 0);
    platform::proc::UniqueFd fd(::open((folder / name).c_str(), flags));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 ||
        !(folder_wanted ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode)))
        return {};
    return fd;
}

// What cargo reads above the opened folder to find the workspace a crate belongs to and its
// settings: every Cargo.toml, .cargo/config.toml and .cargo/config there.
std::vector<platform::proc::UniqueFd> cargo_files_above(const fs::path& real_root) {
    std::vector<platform::proc::UniqueFd> out;
    for (const fs::path& folder : folders_above(real_root)) {
        for (const char* name : {"Cargo.toml", ".cargo/config.toml", ".cargo/config"}) {
            if (auto fd = entry_above(folder, name, false)) out.push_back(std::move(fd));
        }
    }
    return out;
}

// Where node and tsc look for packages and `@types` above the opened folder: every node_modules
// folder there (a monorepo keeps them at its root).
std::vector<platform::proc::UniqueFd> node_modules_above(const fs::path& real_root) {
    std::vector<platform::proc::UniqueFd> out;
    for (const fs::path& folder : folders_above(real_root)) {
        if (auto fd = entry_above(folder, "node_modules", true)) out.push_back(std::move(fd));
    }
    return out;
}

// Whether an "extends" name is a path, which tsc takes from the configuration's folder (else it
// names a package, found in node_modules).
bool extends_by_path(const std::string& name) {
    return !core::contains_nul(name) && (name.starts_with("./") || name.starts_with("../") ||
                                         name.starts_with('/') || name == "." || name == "..");
}

// Whether a configuration outside the workspace (its real path) that a relative "extends" names
// is granted to tsc: a `.json` file in a folder above the opened folder, or one named
// tsconfig*.json, in a folder that may be read above.
bool extended_readable(const fs::path& real, const fs::path& real_root, const Bounds& bounds) {
    const fs::path folder = real.parent_path();
    const std::vector<fs::path> above = folders_above(real_root);
    const bool ancestor = std::find(above.begin(), above.end(), folder) != above.end();
    return real.extension() == ".json" &&
           (ancestor || real.filename().string().starts_with("tsconfig")) &&
           bounds.may_read_above(folder);
}

// The configurations above the opened folder that tsc reads through a relative "extends" from
// the configurations `configs` (real paths), followed as far as they lead: a monorepo's packages
// extend the base configuration at its root. Each is granted alone, and only a `.json` file in a
// folder above the opened folder, or one named tsconfig*.json (a configs folder at the root), in
// a folder that may be read above: nothing else of the user's files becomes readable because the
// project names it. A package's configuration ("@tsconfig/node20") is read through the
// node_modules above, already readable.
std::vector<platform::proc::UniqueFd> extended_configs_above(std::vector<fs::path> configs,
                                                             const fs::path& real_root,
                                                             const Bounds& bounds) {
    std::vector<platform::proc::UniqueFd> out;
    std::set<fs::path> seen;
    // A chain a person writes is a few links long; a loop or a fan is cut off.
    constexpr std::size_t kMaxConfigs = 64;
    while (!configs.empty() && seen.size() < kMaxConfigs) {
        const fs::path at = std::move(configs.back());
        configs.pop_back();
        if (!seen.insert(at).second) continue;
        const auto text = platform::os::read_all_at(AT_FDCWD, at, kMaxProjectFileBytes);
        if (!text) continue;
        for (const std::string& name : tsconfig_extends(*text)) {
            if (!extends_by_path(name)) continue;
            fs::path next = (at.parent_path() / name).lexically_normal();
            std::error_code ec;
            // As tsc: a name without ".json" that is no file is tried with it.
            if (next.extension() != ".json" && !fs::is_regular_file(next, ec)) next += ".json";
            fs::path real = fs::canonical(next, ec);
            if (ec || real.extension() != ".json") continue;
            if (!bounds.in_workspace(real)) {
                if (!extended_readable(real, real_root, bounds)) continue;
                auto fd = entry_above(real.parent_path(), real.filename().c_str(), false);
                if (!fd) continue;
                out.push_back(std::move(fd));
            }
            configs.push_back(std::move(real));
        }
    }
    return out;
}

// --- what the project's own configuration names outside the opened folder -----------------

// What a check reads outside the opened folder because the project's configuration names it: a
// handle on each folder or file, and the folders as they really lie (the answer names them).
struct OutsideReads {
    std::vector<platform::proc::UniqueFd> handles;
    std::vector<fs::path> places;
    std::set<fs::path> seen;

    // Grants `real` (a real path outside the workspace) to read when the bounds allow it,
    // opened by its handle; whether it is granted (or was already).
    bool grant(const fs::path& real, const Bounds& bounds) {
        if (seen.contains(real)) return true;
        // The system's folders every checker reads already (a package manager's link to the
        // compiler it installed there).
        for (const char* system : {"/usr", "/bin", "/sbin", "/lib", "/lib32", "/lib64"}) {
            if (core::is_within(system, real)) return true;
        }
        if (!bounds.may_read_outside(real)) return false;
        platform::proc::UniqueFd fd(::open(real.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        std::error_code ec;
        // Opened where it was found: a folder swapped for a link meanwhile is not taken.
        if (!fd || fs::read_symlink(fmt::format("/proc/self/fd/{}", fd.get()), ec) != real || ec)
            return false;
        seen.insert(real);
        places.push_back(real);
        handles.push_back(std::move(fd));
        return true;
    }
};

// No project names more places than this; a loop or a fan is cut off.
constexpr std::size_t kMaxNamedPlaces = 256;

// A TOML string at `pos` of `text` ("…" with its escapes of quote and backslash undone, or
// '…'); `pos` ends past it.
std::optional<std::string> toml_string(std::string_view text, std::size_t& pos) {
    if (pos >= text.size() || (text[pos] != '"' && text[pos] != '\'')) return std::nullopt;
    const char quote = text[pos];
    std::string value;
    for (++pos; pos < text.size() && text[pos] != '\n'; ++pos) {
        if (text[pos] == quote) {
            ++pos;
            return value;
        }
        if (quote == '"' && text[pos] == '\\' && pos + 1 < text.size()) ++pos;
        value += text[pos];
    }
    return std::nullopt;
}

// The tables of a Cargo.toml: each header (without its brackets and spaces) with the text
// below it.
std::vector<std::pair<std::string, std::string_view>> toml_tables(std::string_view text) {
    std::vector<std::pair<std::string, std::string_view>> out = {{"", text}};
    std::size_t body = 0;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = platform::text::trim_unicode(text.substr(at, end - at));
        if (line.starts_with('[')) {
            out.back().second = text.substr(body, at - body);
            std::string header;
            for (char c : line.substr(0, line.find(']', line.starts_with("[[") ? 2 : 1))) {
                if (c != '[' && c != ' ' && c != '\t') header += c;
            }
            body = std::min(end + 1, text.size());
            out.emplace_back(std::move(header), text.substr(body));
        }
        at = end + 1;
    }
    out.back().second = text.substr(std::min(body, text.size()));
    return out;
}

// The values of the key `key` in a table's text: where it stands alone on a line, ends a
// dotted key or is an entry of an inline table.
std::vector<std::string> toml_values(std::string_view body, std::string_view key) {
    std::vector<std::string> out;
    for (auto at = body.find(key); at != std::string_view::npos; at = body.find(key, at + 1)) {
        const char before = at > 0 ? body[at - 1] : '\n';
        if (!(before == '\n' || before == ' ' || before == '\t' || before == '{' || before == ',' ||
              before == '.'))
            continue;
        std::size_t pos = at + key.size();
        while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) ++pos;
        if (pos >= body.size() || body[pos] != '=') continue;
        ++pos;
        while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) ++pos;
        if (auto value = toml_string(body, pos)) out.push_back(std::move(*value));
    }
    return out;
}

// Whether a table's header names dependencies, or patches that replace them: `dependencies`,
// dev and build dependencies (also of a target, or of the workspace), a table of one of them,
// `patch.<source>`.
bool names_dependencies(std::string_view header) {
    if (header.starts_with("patch.") || header.starts_with("replace")) return true;
    for (const char* word : {"dependencies", "dev-dependencies", "dev_dependencies",
                             "build-dependencies", "build_dependencies"}) {
        const std::string_view w(word);
        for (auto at = header.find(w); at != std::string_view::npos; at = header.find(w, at + 1)) {
            const bool starts = at == 0 || header[at - 1] == '.';
            const bool ends = at + w.size() == header.size() || header[at + w.size()] == '.';
            if (starts && ends) return true;
        }
    }
    return false;
}

}  // namespace

ManifestNames manifest_names(std::string_view text) {
    ManifestNames names;
    for (const auto& [header, body] : toml_tables(text)) {
        if (names_dependencies(header)) {
            for (auto& path : toml_values(body, "path")) names.paths.push_back(std::move(path));
        } else if (header == "workspace") {
            const auto key = body.find("members");
            const auto open = body.find('[', key);
            if (key == std::string_view::npos || open == std::string_view::npos) continue;
            for (std::size_t pos = open + 1; pos < body.size() && body[pos] != ']';) {
                if (auto member = toml_string(body, pos)) {
                    names.members.push_back(std::move(*member));
                } else {
                    ++pos;
                }
            }
        }
    }
    return names;
}

namespace {

// The folders of the members a workspace lists: each as written, or for a `<folder>/*` every
// folder in it.
std::vector<fs::path> member_folders(const fs::path& root,
                                     const std::vector<std::string>& members) {
    std::vector<fs::path> out;
    for (const std::string& member : members) {
        if (member.ends_with("/*") && member.find_first_of("*?[") == member.size() - 1) {
            std::error_code ec;
            for (const auto& e :
                 fs::directory_iterator(root / member.substr(0, member.size() - 2), ec))
                out.push_back(e.path());
        } else if (member.find_first_of("*?[") == std::string::npos) {
            out.push_back(root / member);
        }
    }
    return out;
}

// The folders outside the opened folder of every path dependency that the manifests of the
// crate's workspace name, followed through those crates' own manifests, as cargo reads them:
// from the crate's own Cargo.toml (the real folder `real_project`) and each workspace's manifest
// above it, the members the workspaces list, and the crates their path dependencies lead to.
// Each granted to read by its handle where the bounds allow it; one they refuse is not followed.
OutsideReads cargo_path_dependencies(const fs::path& real_project, const fs::path& real_root,
                                     const Bounds& bounds) {
    OutsideReads reads;
    std::vector<fs::path> manifests = {real_project / "Cargo.toml"};
    for (const fs::path& folder : folders_above(real_root)) {
        if (!bounds.may_read_above(folder)) continue;
        const auto text =
            platform::os::read_all_at(AT_FDCWD, folder / "Cargo.toml", kMaxProjectFileBytes);
        if (text && !manifest_names(*text).members.empty())
            manifests.push_back(folder / "Cargo.toml");
    }
    std::set<fs::path> read;
    while (!manifests.empty() && read.size() < kMaxNamedPlaces) {
        const fs::path manifest = std::move(manifests.back());
        manifests.pop_back();
        if (!read.insert(manifest).second) continue;
        const auto text = platform::os::read_all_at(AT_FDCWD, manifest, kMaxProjectFileBytes);
        if (!text) continue;
        const ManifestNames names = manifest_names(*text);
        std::vector<fs::path> folders = member_folders(manifest.parent_path(), names.members);
        for (const std::string& path : names.paths) {
            if (!core::contains_nul(path)) folders.push_back(manifest.parent_path() / path);
        }
        for (const fs::path& folder : folders) {
            std::error_code ec;
            const fs::path real = fs::canonical(folder, ec);
            if (ec || !fs::is_directory(real, ec)) continue;
            if (!bounds.in_workspace(real) && !reads.grant(real, bounds)) continue;
            manifests.push_back(real / "Cargo.toml");
        }
    }
    return reads;
}

// The text of a tsconfig file as plain JSON: its comments and trailing commas dropped, its
// strings kept whole.
std::string plain_json(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"') {
            const std::size_t start = i;
            for (++i; i < text.size() && text[i] != '"'; ++i) {
                if (text[i] == '\\') ++i;
            }
            out.append(text.substr(start, std::min(i, text.size() - 1) - start + 1));
        } else if (text.substr(i, 2) == "//") {
            i = std::min(text.find('\n', i), text.size()) - 1;
        } else if (text.substr(i, 2) == "/*") {
            const auto end = text.find("*/", i + 2);
            i = end == std::string_view::npos ? text.size() : end + 1;
        } else if (c == ']' || c == '}') {
            // A comma before the closing bracket, past white space, is dropped.
            auto last = out.find_last_not_of(" \t\r\n");
            if (last != std::string::npos && out[last] == ',') out.erase(last, 1);
            out += c;
        } else {
            out += c;
        }
    }
    return out;
}

// A tsconfig file read as tsc reads it; null when it cannot be read or parsed.
Json tsconfig_json(const fs::path& file) {
    const auto text = platform::os::read_all_at(AT_FDCWD, file, kMaxProjectFileBytes);
    if (!text) return Json();
    Json parsed = Json::parse(plain_json(*text), nullptr, false);
    return parsed.is_object() ? parsed : Json();
}

// A configuration file as a reference or an extends names it from the folder `dir`: the file
// itself, `.json` added to a name that is no file, or the tsconfig.json of a folder.
fs::path config_named(const fs::path& dir, const std::string& name, bool folder_allowed) {
    fs::path at = (dir / name).lexically_normal();
    std::error_code ec;
    if (folder_allowed && fs::is_directory(at, ec)) return at / "tsconfig.json";
    if (at.extension() != ".json" && !fs::is_regular_file(at, ec)) at += ".json";
    return at;
}

// A path pattern without its first component that holds a wildcard and what follows it.
fs::path fixed_part(const fs::path& pattern) {
    fs::path out;
    for (const auto& part : pattern) {
        if (part.string().find_first_of("*?") != std::string::npos) break;
        out /= part;
    }
    return out;
}

// Whether a tsconfig has source files of its own beside its references: all but an empty
// "files" list with no "include" (a solution's configuration), which names none.
bool has_own_files(const Json& config) {
    if (!config.is_object()) return true;
    const auto files = config.find("files");
    return !(files != config.end() && files->is_array() && files->empty() &&
             !config.contains("include"));
}

// The string values of `value`: itself when it is one, the strings of a list.
std::vector<std::string> strings_of(const Json& value) {
    std::vector<std::string> out;
    if (value.is_string()) out.push_back(value.get<std::string>());
    if (value.is_array()) {
        for (const Json& v : value) {
            if (v.is_string()) out.push_back(v.get<std::string>());
        }
    }
    return out;
}

// The places outside the opened folder that a project's tsconfig chain names, as tsc reads
// them: from the project's configuration (in the real folder `real_project`), those it extends
// by a relative name and those it references, followed as far as they lead, what each names in
// `baseUrl`, `paths`, `rootDirs`, `typeRoots`, `include` (the folder before a wildcard) and
// `files`, and the referenced projects' folders. Each granted to read by its handle where the
// bounds allow it.
void tsconfig_places(const fs::path& real_project, const fs::path& real_root, const Bounds& bounds,
                     OutsideReads& reads) {
    std::vector<fs::path> configs = {real_project / "tsconfig.json"};
    std::set<fs::path> read;
    auto place = [&](const fs::path& at) {
        std::error_code ec;
        const fs::path real = fs::canonical(at, ec);
        if (!ec && !bounds.in_workspace(real)) reads.grant(real, bounds);
    };
    while (!configs.empty() && read.size() < kMaxNamedPlaces) {
        fs::path config = std::move(configs.back());
        configs.pop_back();
        std::error_code ec;
        config = fs::canonical(config, ec);
        if (ec || !read.insert(config).second) continue;
        const Json json = tsconfig_json(config);
        if (json.is_null()) continue;
        const fs::path dir = config.parent_path();
        auto named = [&](const std::string& name) {
            return core::contains_nul(name) ? fs::path() : (dir / name).lexically_normal();
        };
        for (const std::string& name : strings_of(json.value("extends", Json()))) {
            if (!extends_by_path(name)) continue;
            // Only one tsc may read: what it cannot read names nothing it reads.
            const fs::path next = fs::canonical(config_named(dir, name, false), ec);
            if (!ec && (bounds.in_workspace(next) || extended_readable(next, real_root, bounds)))
                configs.push_back(next);
        }
        if (const Json& refs = json.value("references", Json()); refs.is_array()) {
            for (const Json& ref : refs) {
                if (!ref.is_object() || !ref.value("path", Json()).is_string()) continue;
                const std::string path = ref["path"].get<std::string>();
                if (path.empty() || core::contains_nul(path)) continue;
                const fs::path next = config_named(dir, path, true);
                place(next.parent_path());
                configs.push_back(next);
            }
        }
        for (const char* key : {"include", "files"}) {
            for (const std::string& name : strings_of(json.value(key, Json()))) {
                if (const fs::path at = named(name); !at.empty()) place(fixed_part(at));
            }
        }
        const Json options = json.value("compilerOptions", Json::object());
        if (!options.is_object()) continue;
        fs::path base = dir;
        if (const Json& url = options.value("baseUrl", Json()); url.is_string()) {
            base = named(url.get<std::string>());
            if (!base.empty()) place(base);
        }
        for (const char* key : {"rootDirs", "typeRoots"}) {
            for (const std::string& name : strings_of(options.value(key, Json()))) {
                if (const fs::path at = named(name); !at.empty()) place(at);
            }
        }
        if (const Json& paths = options.value("paths", Json());
            paths.is_object() && !base.empty()) {
            for (const auto& [_, targets] : paths.items()) {
                for (const std::string& target : strings_of(targets)) {
                    if (!core::contains_nul(target))
                        place(fixed_part((base / target).lexically_normal()));
                }
            }
        }
    }
}

// The packages that the node_modules folders of the project's folder and of every folder
// above it link to (a workspace's packages: npm, yarn and pnpm link each to its folder), and
// the package.json files above the opened folder, which node and tsc read for a package's
// type and its exports. Each that lies outside granted to read by its handle where the bounds
// allow it.
void linked_packages(const fs::path& real_project, const fs::path& real_root, const Bounds& bounds,
                     OutsideReads& reads) {
    std::vector<fs::path> folders = {real_project};
    for (fs::path at = real_project; at.has_relative_path();) {
        at = at.parent_path();
        folders.push_back(at);
    }
    std::size_t looked = 0;
    for (const fs::path& folder : folders) {
        std::error_code ec;
        std::vector<fs::path> entries;
        for (const auto& e : fs::directory_iterator(folder / "node_modules", ec)) {
            const std::string name = e.path().filename().string();
            std::error_code sub;
            if (name.starts_with('@') && !e.is_symlink(sub) && e.is_directory(sub)) {
                for (const auto& scoped : fs::directory_iterator(e.path(), sub))
                    entries.push_back(scoped.path());
            } else if (!name.starts_with('.')) {
                entries.push_back(e.path());
            }
            if (entries.size() > 16 * kMaxNamedPlaces) break;
        }
        for (const fs::path& entry : entries) {
            std::error_code sub;
            if (!fs::is_symlink(entry, sub) || ++looked > 4 * kMaxNamedPlaces) continue;
            const fs::path real = fs::canonical(entry, sub);
            if (!sub && fs::is_directory(real, sub) && !bounds.in_workspace(real))
                reads.grant(real, bounds);
        }
    }
    for (const fs::path& folder : folders_above(real_root)) {
        std::error_code ec;
        if (fs::is_regular_file(folder / "package.json", ec) && bounds.may_read_above(folder)) {
            const fs::path file = fs::canonical(folder / "package.json", ec);
            if (!ec) reads.grant(file, bounds);
        }
    }
}

// Writes the file `name` in the folder of `dir` (a folder of ours), made anew.
bool write_new_in(int dir, const std::string& name, const std::string& text) {
    platform::proc::UniqueFd fd(
        ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return false;
    std::string_view rest = text;
    while (!rest.empty()) {
        const ssize_t n = ::write(fd.get(), rest.data(), rest.size());
        if (n <= 0) return false;
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// The value of `key` (in "compilerOptions" with `option`) that the configuration `config` gives,
// itself or through the configurations it extends by a relative name, with the folder of the
// configuration that gives it (relative paths in it start there); null when none does.
std::pair<Json, fs::path> chain_value(fs::path config, const std::string& key, bool option) {
    for (std::size_t depth = 0; depth < 16; ++depth) {
        const Json json = tsconfig_json(config);
        if (!json.is_object()) break;
        const Json& from = option ? json.value("compilerOptions", Json::object()) : json;
        if (from.is_object() && from.contains(key)) return {from[key], config.parent_path()};
        const Json extends = json.value("extends", Json());
        if (!extends.is_string()) break;
        const std::string name = extends.get<std::string>();
        if (!extends_by_path(name)) break;
        config = config_named(config.parent_path(), name, false);
    }
    return {Json(), {}};
}

// A configuration of a project with references as `tsc -b` builds it, made in the call's private
// temporary folder `temp`: for the project and every project it references, followed as far as
// they lead, a configuration there that extends the project's own (its files, options and
// settings unchanged) and references the others' so, with everything the build writes (the
// referenced projects' declarations, the build information) sent into `temp`: tsc then checks
// each project against the declarations of those it references, as by hand, and writes nothing
// into any of them. The project itself is only checked. None when it cannot be made (tsc then
// checks each reference alone).
std::optional<fs::path> build_configuration(
    const fs::path& real_project, const PrivateTemp& temp,
    std::vector<std::pair<std::string, fs::path>>& built_from) {
    std::vector<fs::path> order = {real_project / "tsconfig.json"};
    std::map<fs::path, std::size_t> index = {{order[0], 0}};
    std::vector<std::vector<std::size_t>> refs;
    for (std::size_t i = 0; i < order.size() && order.size() <= kMaxNamedPlaces; ++i) {
        refs.emplace_back();
        const Json json = tsconfig_json(order[i]);
        const Json& list = json.is_object() ? json.value("references", Json()) : Json();
        if (!list.is_array()) continue;
        for (const Json& ref : list) {
            if (!ref.is_object() || !ref.value("path", Json()).is_string()) continue;
            const std::string path = ref["path"].get<std::string>();
            if (path.empty() || core::contains_nul(path)) continue;
            std::error_code ec;
            const fs::path config =
                fs::canonical(config_named(order[i].parent_path(), path, true), ec);
            if (ec) return std::nullopt;
            auto [at, added] = index.emplace(config, order.size());
            if (added) order.push_back(config);
            refs[i].push_back(at->second);
        }
    }
    if (order.size() > kMaxNamedPlaces) return std::nullopt;
    auto name = [](std::size_t i) { return fmt::format("build-{}.json", i); };
    for (std::size_t i = 0; i < order.size(); ++i) {
        const fs::path out = temp.path() / fmt::format("build-{}", i);
        Json options = Json::object();
        const Json own = tsconfig_json(order[i]);
        // A composite project's outputs lie below its own folder unless it says where.
        if (!(own.is_object() && own.value("compilerOptions", Json::object()).is_object() &&
              own.value("compilerOptions", Json::object()).contains("rootDir")))
            options["rootDir"] = order[i].parent_path().string();
        // tsc takes the files of a configuration that names none from the folder it lies in,
        // and leaves out what lies in node_modules and in its output folders there.
        const fs::path dir = order[i].parent_path();
        Json extra = Json::object();
        if (chain_value(order[i], "files", false).first.is_null() &&
            chain_value(order[i], "include", false).first.is_null())
            extra["include"] = Json::array({(dir / "**/*").string()});
        if (chain_value(order[i], "exclude", false).first.is_null()) {
            Json exclude = Json::array();
            for (const char* name : {"node_modules", "bower_components", "jspm_packages"})
                exclude.push_back((dir / name).string());
            for (const char* key : {"outDir", "declarationDir"}) {
                const auto [value, from] = chain_value(order[i], key, true);
                if (value.is_string() && !core::contains_nul(value.get<std::string>()))
                    exclude.push_back(
                        (from / value.get<std::string>()).lexically_normal().string());
            }
            extra["exclude"] = std::move(exclude);
        }
        if (i == 0) {
            options["noEmit"] = true;
            options["incremental"] = true;
        } else {
            options["outDir"] = out.string();
            options["declarationDir"] = out.string();
        }
        options["tsBuildInfoFile"] = out.string() + ".tsbuildinfo";
        Json references = Json::array();
        for (std::size_t r : refs[i])
            references.push_back({{"path", (temp.path() / name(r)).string()}});
        Json config = {{"extends", order[i].string()},
                       {"compilerOptions", std::move(options)},
                       {"references", std::move(references)}};
        config.update(extra);
        if (!write_new_in(temp.handle(), name(i), config.dump(2))) return std::nullopt;
        built_from.emplace_back((temp.path() / name(i)).string(), order[i]);
    }
    return temp.path() / name(0);
}

// The grants to read of handles.
std::vector<HandleGrant> to_read(const std::vector<platform::proc::UniqueFd>& handles) {
    std::vector<HandleGrant> out;
    for (const auto& fd : handles) out.push_back({fd.get(), platform::landlock::Read});
    return out;
}

// How a checker's child is started: boxed, since it runs the project's own code (build scripts,
// proc macros, its compiler), in the folder of `cwd_handle`, keeping only the variables that
// find and steer the toolchain, under the rule set `ruleset` (-1 for none).
shell::ChildSetup checker_setup(Language language, const Confinement& confinement, int cwd_handle,
                                int ruleset) {
    shell::ChildSetup setup;
    setup.cwd_handle = cwd_handle;
    setup.boxed = true;
    if (language == Language::Rust) {
        setup.toolchain_env = {"CARGO_HOME", "RUSTUP_HOME", "RUSTUP_TOOLCHAIN", "RUSTFLAGS",
                               "CARGO_ENCODED_RUSTFLAGS"};
    } else {
        setup.toolchain_env = {"NODE_PATH"};
    }
    setup.landlock_ruleset = ruleset;
    // The checkers run the project's own code: inside the box's namespaces, where they can be
    // made, seeing only what the check writes writable.
    setup.namespaces = true;
    setup.writable = confinement.writable;
    if (confinement.temp) setup.env_set.emplace_back("TMPDIR", confinement.temp->path().string());
    setup.env_set.insert(setup.env_set.end(), confinement.env.begin(), confinement.env.end());
    return setup;
}

// The root folder of the cargo workspace that a crate belongs to, as cargo itself names it
// (`cargo locate-project --workspace`, as it really lies): cargo honours members, exclude,
// default-members and package.workspace as the user's own `cargo check` there does.
// `ask(folder)` runs cargo so, boxed and confined as the check, with the folder of the handle
// `folder` (-1 for none) readable besides. To list a workspace's members cargo reads its root's
// folder, which lies above the opened folder when the crate belongs to a larger project: cargo
// is asked with nothing more first, then (confined) with each folder above that holds a
// Cargo.toml and may be granted, nearest first, until it answers. Such a run is cargo alone: it
// starts no compiler and runs none of the project's code. None when it never answers (a broken
// manifest, a missing toolchain): the check then fails in cargo's own words.
std::optional<fs::path> cargo_workspace_root(
    const fs::path& real_root, const Bounds& bounds, bool confined,
    const std::function<std::optional<fs::path>(int)>& ask) {
    if (auto named = ask(-1)) return named;
    if (!confined) return std::nullopt;
    for (const fs::path& folder : folders_above(real_root)) {
        if (!bounds.may_read_above(folder) || !entry_above(folder, "Cargo.toml", false)) continue;
        platform::proc::UniqueFd handle(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!handle) continue;
        if (auto named = ask(handle.get())) return named;
    }
    return std::nullopt;
}

// The workspace's root folder from what `cargo locate-project --message-format plain` printed:
// the absolute path of its Cargo.toml.
std::optional<fs::path> located_root(std::string_view printed) {
    const fs::path manifest(std::string(platform::text::trim_unicode(printed)));
    if (!manifest.is_absolute() || manifest.filename() != "Cargo.toml") return std::nullopt;
    return manifest.parent_path();
}

// The build folder as CARGO_TARGET_DIR names it from the folder cargo runs in, `from_rel`: the
// `target` of the folder `target_rel` (both below the opened folder).
std::string target_dir_from(const std::string& from_rel, const std::string& target_rel) {
    const fs::path up = (fs::path("/") / target_rel).lexically_relative(fs::path("/") / from_rel);
    return up.empty() || up == "." ? std::string("target") : (up / "target").string();
}

// The TypeScript compiler a project uses, as node is given it.
struct Compiler {
    std::string script;
    std::optional<Placed> on_path;  // when it is the one on the PATH
};

// The compiler installed in node_modules from the project folder up to the workspace root,
// found through handles and named relative to the folder the checker runs in; else the one in
// the nearest node_modules above the workspace, which the user's own `npx tsc` there runs (a
// monorepo keeps it at its root); else a tsc on the PATH. None when there is none.
std::optional<Compiler> find_compiler(const SearchStart& from, const ProjectDir& project,
                                      std::string_view path_list) {
    std::string rel = project.rel;
    std::string up;
    for (;;) {
        for (const char* name : {"node_modules/typescript/bin/tsc", "node_modules/.bin/tsc"}) {
            const std::string at = rel.empty() ? std::string(name) : rel + "/" + name;
            auto found = resolve_beneath(from.root.get(), from.real_root, at, core::LinkUse::Follow,
                                         Make::Nothing, from.root_name);
            if (found && runs_under_node(found->dir.get(), found->name))
                return Compiler{up + name, std::nullopt};
        }
        if (rel.empty()) break;
        rel = parent_rel(rel);
        up += "../";
    }
    for (const fs::path& folder : folders_above(from.real_root)) {
        for (const char* name : {"node_modules/typescript/bin/tsc", "node_modules/.bin/tsc"}) {
            std::error_code ec;
            const fs::path real = fs::canonical(folder / name, ec);
            if (ec) continue;
            platform::proc::UniqueFd dir(
                ::open(real.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
            if (dir && runs_under_node(dir.get(), real.filename().string()))
                return Compiler{(folder / name).string(), std::nullopt};
        }
    }
    auto placed = place_program("tsc", path_list, project.handle.get());
    if (!placed) return std::nullopt;
    std::string script = placed->given.string();
    return Compiler{std::move(script), std::move(placed)};
}

// Splits at "\n" and drops a "\r" before it.
std::vector<std::string_view> output_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return lines;
}

}  // namespace

std::optional<ProjectDir> find_upward(const SearchStart& from, std::string_view marker) {
    const std::string name(marker);
    std::string rel = from.rel;
    fs::path text = from.start;
    for (;;) {
        auto at = resolve_beneath(from.root.get(), from.real_root, rel, core::LinkUse::Follow,
                                  Make::Nothing, from.root_name);
        if (at) {
            platform::proc::UniqueFd dir(::openat(at->dir.get(), at->name.c_str(),
                                                  O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (dir && is_regular_file_in(dir.get(), name.c_str()))
                return ProjectDir{std::move(text), rel, std::move(dir)};
        }
        if (rel.empty()) return std::nullopt;
        rel = parent_rel(rel);
        text = text.parent_path();
    }
}

std::vector<std::string> tsconfig_references(std::string_view text) {
    std::vector<std::string> out;
    auto pos = text.find("\"references\"");
    if (pos == std::string_view::npos) return out;
    pos += 12;
    for (;;) {
        const auto key = text.find("\"path\"", pos);
        if (key == std::string_view::npos) break;
        const auto colon = text.find(':', key + 6);
        if (colon == std::string_view::npos) break;
        const auto open = text.find('"', colon + 1);
        if (open == std::string_view::npos) break;
        const auto close = text.find('"', open + 1);
        if (close == std::string_view::npos) break;
        out.emplace_back(text.substr(open + 1, close - open - 1));
        pos = close + 1;
    }
    return out;
}

std::vector<std::string> tsconfig_extends(std::string_view text) {
    std::vector<std::string> out;
    auto pos = text.find("\"extends\"");
    if (pos == std::string_view::npos) return out;
    pos += 9;
    // Past white space and comments.
    const auto skip = [&] {
        while (pos < text.size()) {
            if (std::isspace(static_cast<unsigned char>(text[pos]))) {
                ++pos;
            } else if (text.substr(pos, 2) == "//") {
                pos = text.find('\n', pos);
            } else if (text.substr(pos, 2) == "/*") {
                pos = text.find("*/", pos + 2);
                if (pos != std::string_view::npos) pos += 2;
            } else {
                return;
            }
        }
    };
    // A string at `pos`, its escapes of quote and backslash undone.
    const auto string = [&]() -> std::optional<std::string> {
        if (pos >= text.size() || text[pos] != '"') return std::nullopt;
        std::string value;
        for (++pos; pos < text.size(); ++pos) {
            if (text[pos] == '"') {
                ++pos;
                return value;
            }
            if (text[pos] == '\\' && pos + 1 < text.size()) ++pos;
            value += text[pos];
        }
        return std::nullopt;
    };
    skip();
    if (pos >= text.size() || text[pos] != ':') return out;
    ++pos;
    skip();
    if (pos < text.size() && text[pos] == '[') {
        for (++pos;;) {
            skip();
            if (pos < text.size() && text[pos] == ',') {
                ++pos;
                continue;
            }
            auto value = string();
            if (!value) break;
            out.push_back(std::move(*value));
        }
    } else if (auto value = string()) {
        out.push_back(std::move(*value));
    }
    return out;
}

namespace {

ToolError no_cargo() {
    return ToolError::NotFound(
        "check_errors: cargo was not found on the PATH, so the Rust project was not checked: "
        "install Rust with rustup (which puts cargo in ~/.cargo/bin), or put the folder that "
        "holds cargo on the PATH");
}

ToolError no_tsc(const std::string& project) {
    return ToolError::NotFound(fmt::format(
        "check_errors: no TypeScript compiler was found (none in node_modules from {} up, and "
        "no tsc on the PATH), so the project was not checked: install "
        "TypeScript in the project (`npm install --save-dev typescript`), or put tsc on the "
        "PATH",
        project));
}

ToolError no_node() {
    return ToolError::NotFound(
        "check_errors: node was not found on the PATH, so the TypeScript project was not "
        "checked: the TypeScript compiler runs under node; install Node.js, or put the folder "
        "that holds node on the PATH");
}

// How the answers name the places of this machine, so that none holds an absolute path of the
// user's folders: a path in the opened folder relative to it ("." for the folder itself), one in
// a folder above it with as many "../" (up to, not including, the home, the temporary folder
// and `/`), one elsewhere in the home from "~". The checkers name the files of the project
// absolutely, and cargo those of a workspace root above the opened folder too.
class PlaceNames {
  public:
    PlaceNames(const fs::path& root_name, const fs::path& real_root, const Bounds& bounds) {
        for (const fs::path& root : {root_name, real_root}) {
            fs::path at = root.lexically_normal();
            if (!at.has_filename()) at = at.parent_path();
            if (at.empty() || !at.is_absolute() || at == at.root_path()) continue;
            std::string name = ".";
            for (;;) {
                names_.emplace_back(at.string(), name);
                at = at.parent_path();
                if (!bounds.may_read_above(at)) break;
                name = name == "." ? ".." : name + "/..";
            }
        }
        if (const fs::path home = bounds.home(); home.has_relative_path())
            names_.emplace_back(home.lexically_normal().string(), "~");
        // The longest first: a folder's name before the names of the folders above it.
        std::stable_sort(names_.begin(), names_.end(), [](const auto& a, const auto& b) {
            return a.first.size() > b.first.size();
        });
    }

    // An absolute path as the answers name it; others as they are.
    std::string path(const fs::path& absolute) const {
        const std::string p = absolute.lexically_normal().string();
        for (const auto& [prefix, name] : names_) {
            if (p == prefix) return name;
            if (p.size() > prefix.size() && p.starts_with(prefix) && p[prefix.size()] == '/')
                return name == "." ? p.substr(prefix.size() + 1) : name + p.substr(prefix.size());
        }
        return p;
    }

    // `text` with every absolute path of these places written so.
    std::string words(std::string text) const {
        auto continues_name = [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
        };
        for (const auto& [prefix, name] : names_) {
            std::string out;
            std::size_t done = 0;
            for (auto at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at)) {
                const std::size_t end = at + prefix.size();
                const char next = end < text.size() ? text[end] : ' ';
                const char before = at > 0 ? text[at - 1] : ' ';
                // Another folder whose name starts so, or the tail of a longer path.
                if (continues_name(next) || continues_name(before) || before == '/') {
                    at = end;
                    continue;
                }
                out.append(text, done, at - done);
                // "<root>/x" is "x"; the root alone is "."; "<above>/x" is "../x".
                if (next == '/' && name == ".") {
                    done = end + 1;
                } else {
                    out.append(name);
                    done = end;
                }
                at = done;
            }
            out.append(text, done, std::string::npos);
            text = std::move(out);
        }
        return text;
    }

  private:
    std::vector<std::pair<std::string, std::string>> names_;
};

// What tsc's build information of one project may take in its folder of ours. It holds about a
// kilobyte per source file (a version, a signature, the findings): a project of ten thousand
// files stays well below. Above it the next check only starts again from nothing.
constexpr std::uint64_t kBuildInfoCap = std::uint64_t{16} << 20;

// After each run, what the check leaves that could act later is taken away (remove_leftovers):
// a repository of any version-control system (at any depth) or a bare repository's HEAD in
// cargo's build folder, whose settings' commands the user's next command below it would run;
// a build script a linker could not make executable and a linker's half-written output, which
// the user's own next cargo would trip on; what a build script wrote into cargo's lock files;
// in the build information folder anything tsc was not told to write, and build information
// above the cap. The words for the checker's entry when anything was removed.
std::optional<std::string> tidy_after(const Confinement& confinement) {
    std::vector<std::string> where;
    Leftovers left;
    if (confinement.cargo && confinement.cargo->target) {
        left = remove_leftovers(confinement.cargo->target.get());
        const std::string& target = confinement.target_text;
        for (const std::string& rel : left.repositories)
            where.push_back(rel.empty() ? target : target + "/" + rel);
        for (std::string& rel : left.unrunnable) rel = target + "/" + rel;
    }
    empty_lock_files(confinement.lock_files);
    if (confinement.build_info &&
        confinement.build_info->keep_only(confinement.build_info_names, kBuildInfoCap).repository) {
        where.emplace_back("tsc's build information folder");
    }
    return leftovers_note(where, left.unrunnable);
}

// The finding that tells why a run failed when the checker gave none: what the checker said
// (cargo's or rustup's error with its causes, tsc's or node's text), and what to do where we
// know it. On the project file checked.
Diagnostic failure_finding(const Run& run, const shell::CommandOutput& out,
                           const std::string& unread, uint64_t timeout_ms,
                           const PlaceNames& names) {
    const std::string& said =
        platform::text::trim_unicode(out.stderr_text).empty() ? unread : out.stderr_text;
    std::string words = failure_words(names.words(said), kFailureWordsCap);
    std::string advice;
    if (out.timed_out) {
        advice = fmt::format(
            "check_errors: {} did not finish within {} ms and was stopped: raise "
            "timeout_ms (up to {})",
            run.checker, timeout_ms, kMaxTimeoutMs);
    } else if (run.language == Language::Rust) {
        // cargo never downloads here: say what to run to get what it misses.
        if (auto crate = offline_missing_crate(out.stderr_text)) {
            const std::string where =
                run.project_dir == "." ? std::string("the workspace root") : run.project_dir;
            advice = out.stderr_text.find("failed to unpack package") != std::string::npos
                         ? fmt::format(
                               "check_errors: the dependency `{}` is downloaded but not "
                               "unpacked, and the check writes nothing of cargo's "
                               "downloads: run `cargo fetch` in {} first",
                               *crate, where)
                         : fmt::format(
                               "check_errors: the dependency `{}` is not downloaded "
                               "yet: run `cargo fetch` in {} first",
                               *crate, where);
        } else if (run.lock_outside &&
                   out.stderr_text.find("failed to write") != std::string::npos &&
                   out.stderr_text.find("Cargo.lock") != std::string::npos) {
            // By hand cargo would write the workspace's lock file, outside the opened folder.
            advice = fmt::format(
                "check_errors: cargo would have to write the lock file {0}/Cargo.lock of the "
                "workspace this crate belongs to, outside the opened folder, where the check "
                "writes nothing: run `cargo check` once in {0}, then check again",
                *run.lock_outside);
        }
    }
    if (words.empty() && advice.empty()) {
        words = out.exit_code
                    ? fmt::format(
                          "check_errors: {} failed with exit code {} and said nothing "
                          "more",
                          run.checker, *out.exit_code)
                    : fmt::format("check_errors: {} was ended by a signal and said nothing more",
                                  run.checker);
    }
    std::string message = std::move(words);
    if (!advice.empty()) {
        if (!message.empty()) message += "\n\n";
        message += advice;
    }
    return {run.manifest.string(), 0, 0, "error", std::nullopt, std::move(message)};
}

// What every part of one call shares: where it looks from, the PATH the checkers get (and so
// where their toolchains are found), what no grant may hold and how the answers name places.
struct Call {
    Call(SearchStart start, fs::path root_in, uint64_t timeout,
         std::optional<std::string> child_path_in)
        : from(std::move(start)),
          root(std::move(root_in)),
          timeout_ms(timeout),
          child_path(std::move(child_path_in)),
          path_list(child_path ? *child_path
                               : platform::os::get("PATH").value_or(
                                     std::string(platform::proc::kDefaultPath))),
          bounds(from.root_name, from.real_root),
          names(from.root_name, from.real_root, bounds) {}

    SearchStart from;
    fs::path root;
    uint64_t timeout_ms;
    std::optional<std::string> child_path;
    std::string path_list;
    Bounds bounds;
    PlaceNames names;
};

// What one call runs: the runs in order, the folders they run in and how each toolchain's
// children are confined (the handles stay open until the last run).
struct Plan {
    explicit Plan(std::size_t languages) {
        projects.reserve(languages);
        confinements.reserve(languages);
    }
    std::vector<Run> runs;
    std::vector<ProjectDir> projects;
    std::vector<Confinement> confinements;
};

ToolError refused(const std::string& checker, const std::string& why) {
    return ToolError::Internal(
        fmt::format("{} was not started: its confinement to the workspace could not be set up ({})",
                    checker, why));
}

// A temporary folder of the call's own for a checker's children.
std::optional<ToolError> own_temp(Confinement& confinement, const std::string& checker) {
    auto temp = PrivateTemp::make();
    if (!temp) {
        return refused(checker, fmt::format("no temporary folder of its own: {}",
                                            platform::os::error_text(temp.error())));
    }
    confinement.temp.emplace(std::move(*temp));
    return std::nullopt;
}

// Where the call looks from, confined like every path a tool is given, and reached again
// through handles from the root down; the language the path's extension names, if any.
ToolResult<std::pair<SearchStart, std::optional<Language>>> search_start(
    const std::optional<std::string>& path, bool language_given, const ExecutionContext& ctx) {
    const fs::path root = ctx.workspace_root;
    SearchStart from;
    from.start = root;
    from.root_name = root;
    std::optional<Language> inferred;
    if (path) {
        auto checked = ctx.check_path(*path);
        KESTROVA_FORWARD_ERROR(checked);
        from.root_name = checked->root;
        from.real_root = checked->real_root;
        from.rel = checked->rel;
        from.start = checked->path;
        auto at = anchor(*checked);
        struct stat st {};
        if (at && ::fstatat(at->dir.get(), at->name.c_str(), &st, 0) == 0 && S_ISREG(st.st_mode)) {
            from.start = checked->path.has_parent_path() ? checked->path.parent_path() : root;
            from.rel = parent_rel(checked->rel);
        }
        if (!language_given) inferred = language_of_extension(extension_of(*path));
    } else {
        // A root that cannot be resolved yields no project below.
        from.real_root = core::real_location(root).value_or(root);
    }
    from.root.reset(::open(from.root_name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    return std::pair{std::move(from), inferred};
}

// The checkers to run: the one `language` names, else the one the path's extension names, else
// each whose project file lies from the path up.
ToolResult<std::vector<Language>> languages_to_check(const std::optional<std::string>& language,
                                                     std::optional<Language> inferred,
                                                     const SearchStart& from) {
    std::vector<Language> languages;
    if (language) {
        const std::string word = platform::text::ascii_lower(*language);
        if (word == "ts" || word == "tsx" || word == "js" || word == "jsx" ||
            word == "typescript" || word == "javascript") {
            languages.push_back(Language::TypeScript);
        } else if (word == "rs" || word == "rust") {
            languages.push_back(Language::Rust);
        } else {
            return std::unexpected(ToolError::InvalidArgument(
                fmt::format("unknown language '{}' (use 'typescript' or 'rust')", word)));
        }
    } else if (inferred) {
        languages.push_back(*inferred);
    } else {
        if (find_upward(from, "tsconfig.json")) languages.push_back(Language::TypeScript);
        if (find_upward(from, "Cargo.toml")) languages.push_back(Language::Rust);
        if (languages.empty()) {
            return std::unexpected(ToolError::NotFound(
                "no recognized project found (looked for tsconfig.json / Cargo.toml from the "
                "path up to the workspace root)"));
        }
    }
    return languages;
}

// Where the folder of a handle really lies (empty when unknown).
fs::path real_folder(const ProjectDir& project) {
    std::error_code ec;
    fs::path at = fs::read_symlink(fmt::format("/proc/self/fd/{}", project.handle.get()), ec);
    return ec ? fs::path() : at;
}

// Where cargo keeps the check of a crate: the workspace's root as the opened folder reaches it
// (`rel` below it and a handle; the crate's own folder when cargo named none, where cargo then
// fails in its own words), where cargo's relative file names start, and the root as the answers
// name it when it lies outside the opened folder.
struct CargoRoot {
    std::optional<std::string> rel;
    platform::proc::UniqueFd handle;
    fs::path names_from;
    std::optional<std::string> lock_outside;
};

// cargo names the workspace's root itself, in the box of the check. Where it lies: in the
// opened folder (cargo builds in its target/ and keeps its lock file there, as by hand), or
// outside it, where the check writes nothing: it builds in the opened folder's own target/ and
// only reads the lock file.
std::expected<CargoRoot, ToolError> cargo_root(const Call& call, const ProjectDir& project,
                                               const Placed& cargo, Confinement& confinement,
                                               const Toolchain& toolchain, bool confined) {
    const SearchStart& from = call.from;
    const unsigned rw = platform::landlock::Read | platform::landlock::Write;
    std::string refusal;
    auto ask = [&](int folder) -> std::optional<fs::path> {
        std::optional<platform::landlock::Ruleset> rules;
        if (confined) {
            auto reads = to_read(confinement.above);
            if (folder >= 0) reads.push_back({folder, platform::landlock::Read});
            auto made = checker_rules(from.root.get(), toolchain,
                                      {{confinement.temp->handle(), rw}}, reads);
            if (!made) {
                refusal = made.error();
                return std::nullopt;
            }
            rules.emplace(std::move(*made));
        }
        auto out = shell::run_inner(
            "cargo", {"locate-project", "--workspace", "--message-format", "plain"}, project.path,
            std::chrono::milliseconds(call.timeout_ms), kOutputCap, call.child_path,
            checker_setup(Language::Rust, confinement, project.handle.get(),
                          rules ? rules->fd() : -1));
        if (!out || out->timed_out || out->exit_code != 0) return std::nullopt;
        return located_root(out->stdout_text);
    };
    // Where nothing can name another root, cargo is not asked; its answers are remembered
    // while the manifests it read are unchanged.
    const auto named = workspace_root_of(
        real_folder(project), project.handle.get(), cargo.real.string(),
        [&] { return cargo_workspace_root(from.real_root, call.bounds, confined, ask); });
    if (!refusal.empty()) return std::unexpected(refused("cargo", refusal));
    CargoRoot root;
    root.rel = project.rel;
    root.names_from = project.path;
    if (!named) return root;
    root.rel = path_below(*named, from.real_root);
    if (root.rel) {
        auto at = resolve_beneath(from.root.get(), from.real_root, *root.rel, core::LinkUse::Follow,
                                  Make::Nothing, from.root_name);
        if (at) {
            root.handle.reset(::openat(at->dir.get(), at->name.c_str(),
                                       O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        }
        if (!root.handle) root.rel = project.rel;
        root.names_from = root.rel->empty() ? from.root_name : from.root_name / *root.rel;
        return root;
    }
    root.names_from = *named;
    root.lock_outside = call.names.path(*named);
    // When it lies above, cargo reads its members there: readable, whole.
    if (confined && core::is_within(*named, from.real_root) && call.bounds.may_read_above(*named)) {
        platform::proc::UniqueFd above(::open(named->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (above) confinement.above.push_back(std::move(above));
    }
    return root;
}

// What cargo writes for the check, made and held by handles, and the box that lets it write
// only that. cargo builds where it builds when run in that folder by hand (the folder's own
// target/, or a member's workspace's), whatever the user's environment or the project's
// configuration names: the build scripts it runs are the crates' own code, and a build folder
// shared with other projects would let them replace those projects' programs.
std::expected<void, ToolError> cargo_box(const Call& call, const ProjectDir& project,
                                         const CargoRoot& root, Confinement& confinement,
                                         const Toolchain& toolchain, bool confined) {
    const SearchStart& from = call.from;
    const int root_fd = root.handle ? root.handle.get() : project.handle.get();
    const std::string target_rel = root.rel ? *root.rel : std::string();
    auto outputs = cargo_outputs(root.rel ? root_fd : from.root.get(), root.rel ? root_fd : -1);
    if (!outputs) {
        const std::string target = target_rel.empty() ? "target" : target_rel + "/target";
        return std::unexpected(ToolError::InvalidArgument(
            outputs.error() == ENOTDIR
                ? fmt::format("check_errors: {0} is a link or not a folder: cargo keeps "
                              "the check's build there, and the check writes nothing "
                              "outside it, so it was not run. Make {0} a real folder "
                              "(move the link or file away: the check makes the "
                              "folder), or check a copy of the project without it",
                              target)
                : fmt::format("check_errors: {} could not be made: {}", target,
                              platform::os::error_text(outputs.error()))));
    }
    confinement.cargo.emplace(std::move(*outputs));
    confinement.target_text = target_rel.empty() ? "target" : target_rel + "/target";
    // Named from the folder cargo runs in.
    const std::string target_dir = target_dir_from(project.rel, target_rel);
    confinement.env.insert(confinement.env.begin(), {{"CARGO_TARGET_DIR", target_dir},
                                                     {"CARGO_BUILD_BUILD_DIR", target_dir}});
    // Inside the box's namespaces the check sees only what it writes writable.
    bind_writable(confinement, confinement.cargo->target.get());
    bind_writable(confinement, confinement.temp->handle());
    for (const LockFile& lock : confinement.cargo->locks) {
        if (lock.file) bind_writable(confinement, lock.file.get());
    }
    bind_files(confinement, toolchain.write_files);
    if (!confined) return {};
    const unsigned rw = platform::landlock::Read | platform::landlock::Write;
    std::vector<HandleGrant> writes = {
        {confinement.cargo->target.get(), rw | platform::landlock::Execute},
        {confinement.temp->handle(), rw}};
    for (const LockFile& lock : confinement.cargo->locks) {
        if (lock.file) writes.push_back({lock.file.get(), rw});
    }
    confinement.lock_files = toolchain.write_files;
    auto rules = checker_rules(from.root.get(), toolchain, writes, to_read(confinement.above));
    if (!rules) return std::unexpected(refused("cargo", rules.error()));
    confinement.rules.emplace(std::move(*rules));
    return {};
}

// Adds what the configuration names outside to what the checker reads, and to what the answer
// names.
void grant_outside(Confinement& confinement, OutsideReads reads) {
    for (auto& fd : reads.handles) confinement.above.push_back(std::move(fd));
    for (const fs::path& place : reads.places) {
        // A package.json above is read as node looks it up, not because a configuration names it.
        if (place.filename() != "package.json") confinement.outside.push_back(place);
    }
}

// The folder of the nearest `marker` from the path up, kept in the plan (its handle stays open
// until the last run), or the words for a project that has none.
std::expected<const ProjectDir*, ToolError> plan_project(const Call& call, Plan& plan,
                                                         std::string_view marker) {
    auto found = find_upward(call.from, marker);
    if (!found) {
        return std::unexpected(ToolError::NotFound(
            fmt::format("no {} found from the path up to the workspace root", marker)));
    }
    return &plan.projects.emplace_back(std::move(*found));
}

// cargo's check of the crate from the path up: its workspace as cargo names it, its box and
// its run.
std::expected<void, ToolError> plan_cargo(const Call& call, Confinement& confinement, Plan& plan) {
    const SearchStart& from = call.from;
    auto found = plan_project(call, plan, "Cargo.toml");
    if (!found) return std::unexpected(std::move(found.error()));
    const ProjectDir& project = **found;
    const fs::path& dir = project.path;
    auto cargo = place_program("cargo", call.path_list, project.handle.get());
    if (!cargo) return std::unexpected(no_cargo());
    // rustup installs a toolchain the project names and lacks, which the check never does: it
    // says which one is missing instead.
    confinement.env = {{"RUSTUP_AUTO_INSTALL", "0"}};
    // Build scripts run the crates' own code: they are confined like cargo itself.
    const bool confined = can_confine(true);
    // A private temporary folder and the toolchain's own files, also where Landlock is missing:
    // inside the box's namespaces `/` is read-only and these are bound writable.
    if (auto error = own_temp(confinement, "cargo")) return std::unexpected(*error);
    const Toolchain toolchain = cargo_toolchain(cargo, call.bounds);
    if (confined) {
        // Nothing of the user's home but what is granted: its home is its own folder, and the
        // toolchain's homes are named.
        const std::string own = confinement.temp->path().string();
        confinement.env.insert(confinement.env.end(), {{"HOME", own}, {"XDG_CONFIG_HOME", own}});
        confinement.env.insert(confinement.env.end(), toolchain.env.begin(), toolchain.env.end());
        // cargo reads every Cargo.toml and configuration above the folder it runs in.
        confinement.above = cargo_files_above(from.real_root);
    }
    // and the crates that the workspace's path dependencies lead to outside it.
    grant_outside(confinement,
                  cargo_path_dependencies(real_folder(project), from.real_root, call.bounds));
    auto root = cargo_root(call, project, *cargo, confinement, toolchain, confined);
    if (!root) return std::unexpected(std::move(root.error()));
    if (auto boxed = cargo_box(call, project, *root, confinement, toolchain, confined); !boxed)
        return boxed;
    plan.runs.push_back(Run{dir,
                            project.handle.get(),
                            project_dir_text(dir, call.root),
                            "cargo",
                            {"check", "--offline", "--message-format=json", "--quiet"},
                            "cargo",
                            Language::Rust,
                            &confinement,
                            root->names_from,
                            dir / "Cargo.toml",
                            std::move(root->lock_outside)});
    return {};
}

// The box of tsc's runs: its private temporary folder, the folder of ours for its build
// information, and what node and tsc read above the opened folder.
std::expected<void, ToolError> tsc_box(const Call& call, const std::string& config_text,
                                       Confinement& confinement, const std::optional<Placed>& node,
                                       const Compiler& compiler, const fs::path& real_project) {
    const SearchStart& from = call.from;
    const bool kept = confinement.build_info.has_value();
    bind_writable(confinement, confinement.temp->handle());
    if (kept) bind_writable(confinement, confinement.build_info->handle());
    if (!can_confine(false)) return {};
    const unsigned rw = platform::landlock::Read | platform::landlock::Write;
    std::vector<HandleGrant> writes = {{confinement.temp->handle(), rw}};
    if (kept) writes.push_back({confinement.build_info->handle(), rw});
    // node and tsc look for packages and `@types` in every node_modules above, and read the
    // configurations the project's extends above.
    confinement.above = node_modules_above(from.real_root);
    if (!real_project.empty()) {
        std::vector<fs::path> configs = {real_project / "tsconfig.json"};
        for (const std::string& ref : tsconfig_references(config_text)) {
            if (ref.empty() || core::contains_nul(ref)) continue;
            fs::path config = (real_project / ref).lexically_normal();
            if (!config.string().ends_with(".json")) config /= "tsconfig.json";
            configs.push_back(std::move(config));
        }
        for (auto& fd : extended_configs_above(std::move(configs), from.real_root, call.bounds))
            confinement.above.push_back(std::move(fd));
        // and what the configuration names outside, and the packages node_modules links to.
        OutsideReads outside;
        tsconfig_places(real_project, from.real_root, call.bounds, outside);
        linked_packages(real_project, from.real_root, call.bounds, outside);
        grant_outside(confinement, std::move(outside));
    }
    auto rules = checker_rules(from.root.get(), node_toolchain(node, compiler.on_path, call.bounds),
                               writes, to_read(confinement.above));
    if (!rules) return std::unexpected(refused("tsc", rules.error()));
    confinement.rules.emplace(std::move(*rules));
    return {};
}

// tsc's checks of the project from the path up: the compiler it uses, its box and one run per
// target.
std::expected<void, ToolError> plan_tsc(const Call& call, Confinement& confinement, Plan& plan) {
    const SearchStart& from = call.from;
    auto found = plan_project(call, plan, "tsconfig.json");
    if (!found) return std::unexpected(std::move(found.error()));
    const ProjectDir& project = **found;
    const fs::path& dir = project.path;
    // node runs the compiler itself, in the folder given by the handle: a launcher that changes
    // folder by its name could lead elsewhere.
    auto compiler = find_compiler(from, project, call.path_list);
    if (!compiler) return std::unexpected(no_tsc(project_dir_text(dir, call.root)));
    auto node = place_program("node", call.path_list, project.handle.get());
    if (!node) return std::unexpected(no_node());
    if (auto error = own_temp(confinement, "tsc")) return std::unexpected(*error);
    // Build information kept between calls, outside the project; without a folder of ours for
    // it, only for this call.
    const fs::path real_project = real_folder(project);
    if (!real_project.empty()) confinement.build_info = BuildInfoFolder::open(real_project);
    const fs::path info_dir =
        confinement.build_info ? confinement.build_info->path() : confinement.temp->path();
    const std::string config_text = read_file_in(project.handle.get(), "tsconfig.json");
    if (auto boxed = tsc_box(call, config_text, confinement, node, *compiler, real_project); !boxed)
        return boxed;
    std::optional<fs::path> build;
    if (!tsconfig_references(config_text).empty() && !real_project.empty())
        build = build_configuration(real_project, *confinement.temp, confinement.built_from);
    auto targets = tsc_targets(from, project, config_text, info_dir, call.bounds, build);
    if (!targets) return std::unexpected(std::move(targets.error()));
    for (const TscTarget& target : *targets) {
        if (!target.info.empty()) confinement.build_info_names.push_back(target.info);
    }
    for (auto& target : *targets) {
        std::vector<std::string> args = {compiler->script};
        args.insert(args.end(), target.args.begin(), target.args.end());
        // A reference names a project folder or its configuration file.
        fs::path manifest = (dir / target.path).lexically_normal();
        if (!target.path.ends_with(".json")) manifest /= "tsconfig.json";
        plan.runs.push_back({dir, project.handle.get(),
                             project_dir_text(dir / target.path, call.root), "node",
                             std::move(args), "tsc", Language::TypeScript, &confinement,
                             std::nullopt, std::move(manifest), std::nullopt});
    }
    return {};
}

// Whether `line` is one of the lines a verbose build prints about its progress (a time, a dash,
// the words; the list of its projects), which are no finding. A project it skips because a
// project it references has errors is added to `skipped`, named as the answers name the
// configuration it stands for.
bool build_progress(std::string_view line,
                    const std::vector<std::pair<std::string, fs::path>>& built_from,
                    const PlaceNames& names, std::vector<std::string>& skipped) {
    if (built_from.empty()) return false;
    if (line.starts_with("    * ")) return true;
    const auto dash = line.find(" - ");
    if (dash == std::string_view::npos || dash > 16 || line.empty() ||
        !std::isdigit(static_cast<unsigned char>(line[0])))
        return false;
    constexpr std::string_view kSkipping = "Skipping build of project '";
    if (auto at = line.find(kSkipping); at != std::string_view::npos) {
        const auto start = at + kSkipping.size();
        const std::string_view project = line.substr(start, line.find('\'', start) - start);
        for (const auto& [made, stands_for] : built_from) {
            if (project == stands_for.string()) skipped.push_back(names.path(stands_for));
        }
    }
    return true;
}

// `text` with every `from` in it written `to`.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    if (from.empty()) return text;
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// What the runs found, and whether any was stopped or failed.
struct Outcome {
    Json checkers = Json::array();
    std::vector<Diagnostic> diagnostics;
    bool any_timed_out = false;
    bool any_failed = false;
};

// Runs the checkers in turn, tidying after each, and reads their findings.
ToolResult<Outcome> run_checkers(const Call& call, const std::vector<Run>& runs) {
    Outcome outcome;
    for (const Run& run : runs) {
        const shell::ChildSetup setup =
            checker_setup(run.language, *run.confinement, run.cwd_handle,
                          run.confinement->rules ? run.confinement->rules->fd() : -1);
        auto out = shell::run_inner(run.program, run.args, run.cwd,
                                    std::chrono::milliseconds(call.timeout_ms), kOutputCap,
                                    call.child_path, setup);
        const auto removed = tidy_after(*run.confinement);
        if (run.confinement->cargo) {
            for (const LockFile& lock : run.confinement->cargo->locks) drop_if_unused(lock);
            drop_if_unused(*run.confinement->cargo);
        }
        // A start failure names the folder it is about as the answers name places.
        if (!out && out.error().kind() == ToolError::Kind::Io)
            return std::unexpected(ToolError::IoText(call.names.words(out.error().message())));
        KESTROVA_FORWARD_ERROR(out);
        // What tsc says of a configuration made for its build, it says of the project's own.
        for (const auto& [made, stands_for] : run.confinement->built_from) {
            for (std::string* text : {&out->stdout_text, &out->stderr_text})
                *text = replace_all(std::move(*text), made, stands_for.string());
        }
        std::vector<Diagnostic> found;
        std::string unread;                // tsc's lines that are no finding
        std::vector<std::string> skipped;  // projects a build did not check
        for (std::string_view line : output_lines(out->stdout_text)) {
            auto d = run.language == Language::Rust ? parse_cargo_line(line) : parse_tsc_line(line);
            if (d) {
                found.push_back(std::move(*d));
            } else if (run.language == Language::TypeScript &&
                       !build_progress(line, run.confinement->built_from, call.names, skipped)) {
                unread.append(line).push_back('\n');
            }
        }
        explain_refused_mode_change(found, out->stderr_text, run.manifest.string());
        const bool found_error = std::any_of(found.begin(), found.end(),
                                             [](const auto& d) { return d.severity == "error"; });
        if (!found_error && (out->timed_out || out->exit_code != 0)) {
            found.push_back(failure_finding(run, *out, unread, call.timeout_ms, call.names));
        }
        for (auto& d : found) {
            d.message = call.names.words(std::move(d.message));
            if (!d.path.empty()) {
                fs::path p(d.path);
                if (p.is_relative()) p = run.names_from.value_or(run.cwd) / p;
                d.path = call.names.path(p);
            }
            outcome.diagnostics.push_back(std::move(d));
        }
        outcome.any_timed_out = outcome.any_timed_out || out->timed_out;
        // A checker that was killed or that failed without a parseable finding has still not
        // shown the project to be sound.
        outcome.any_failed = outcome.any_failed || out->timed_out || out->exit_code != 0;
        Json entry{
            {"checker", run.checker},
            {"project_dir", run.project_dir},
            {"exit_code", out->exit_code ? Json(*out->exit_code) : Json(nullptr)},
            {"timed_out", out->timed_out},
        };
        if (removed) entry["note"] = *removed;
        if (!skipped.empty()) {
            entry["not_checked"] = skipped;
            // tsc -b checks no project whose references have errors: it is not shown sound.
            outcome.any_failed = true;
        }
        if (!run.confinement->outside.empty()) {
            Json read = Json::array();
            for (const fs::path& place : run.confinement->outside)
                read.push_back(call.names.path(place));
            entry["read_outside"] = std::move(read);
        }
        outcome.checkers.push_back(std::move(entry));
    }
    return outcome;
}

// The answer: the findings up to the cap, their counts, and whether the project is sound.
Json answer(Outcome outcome) {
    const auto& diagnostics = outcome.diagnostics;
    const std::size_t total = diagnostics.size();
    const auto errors = static_cast<std::size_t>(
        std::count_if(diagnostics.begin(), diagnostics.end(),
                      [](const auto& d) { return d.severity == "error"; }));
    const auto warnings = static_cast<std::size_t>(
        std::count_if(diagnostics.begin(), diagnostics.end(),
                      [](const auto& d) { return d.severity == "warning"; }));
    Json shown = Json::array();
    for (std::size_t i = 0; i < std::min(total, kMaxDiagnostics); ++i) {
        shown.push_back(Json(diagnostics[i]));
    }
    return Json{
        {"checkers", std::move(outcome.checkers)},
        {"diagnostics", std::move(shown)},
        {"error_count", errors},
        {"ok", errors == 0 && !outcome.any_failed},
        {"timed_out", outcome.any_timed_out},
        {"total", total},
        {"truncated", total > kMaxDiagnostics},
        {"warning_count", warnings},
    };
}

}  // namespace

CheckErrorsTool::CheckErrorsTool() : child_path_(&shell::child_path) {}

CheckErrorsTool::CheckErrorsTool(ChildPathSource child_path) : child_path_(std::move(child_path)) {}

ToolMetadata CheckErrorsTool::metadata() const {
    return {
        "check_errors",
        "Run the project's type-checker (tsc for TS/JS, cargo check for Rust) and return "
        "structured compile/type errors: {path, line, col, severity, code, message}. Reads files "
        "on disk, so it reflects your latest edits. Call this after editing to verify your "
        "changes compile. Optionally scope with `path` (a file/dir you're working in) or force "
        "`language`.",
        "diagnostics",
        {
            {"language",
             "Force a checker: 'typescript' or 'rust'. Omit to auto-detect from `path` or from "
             "project markers (tsconfig.json / Cargo.toml).",
             "string", std::nullopt, false},
            {"path",
             "A file or directory (relative to the project root) you're working in. Used to "
             "locate the right project (nearest tsconfig.json / Cargo.toml) and to infer the "
             "language. Omit to check from the workspace root.",
             "string", std::nullopt, false},
            {"timeout_ms",
             fmt::format("Timeout in milliseconds (default {}, max {}).", kDefaultTimeoutMs,
                         kMaxTimeoutMs),
             "number", Json(kDefaultTimeoutMs), false},
        }};
}

ToolResult<Json> CheckErrorsTool::execute(Json params, const ExecutionContext& ctx) const {
    auto non_empty = [&](const char* key) -> std::optional<std::string> {
        auto v = string_param(params, key);
        if (v && v->empty()) return std::nullopt;
        return v;
    };
    const auto language = non_empty("language");
    const auto path = non_empty("path");
    const uint64_t timeout_ms =
        std::min(count_param(params, "timeout_ms").value_or(kDefaultTimeoutMs), kMaxTimeoutMs);
    auto start = search_start(path, language.has_value(), ctx);
    KESTROVA_FORWARD_ERROR(start);
    auto languages = languages_to_check(language, start->second, start->first);
    KESTROVA_FORWARD_ERROR(languages);
    const Call call(std::move(start->first), ctx.workspace_root, timeout_ms,
                    child_path_ ? child_path_() : std::nullopt);
    Plan plan(languages->size());
    for (Language lang : *languages) {
        Confinement& confinement = plan.confinements.emplace_back();
        auto planned = lang == Language::Rust ? plan_cargo(call, confinement, plan)
                                              : plan_tsc(call, confinement, plan);
        if (!planned) return std::unexpected(std::move(planned.error()));
    }
    auto outcome = run_checkers(call, plan.runs);
    KESTROVA_FORWARD_ERROR(outcome);
    return answer(std::move(*outcome));
}

}  // namespace kestrova::tools::diagnostics
