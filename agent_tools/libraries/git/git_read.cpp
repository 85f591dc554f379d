#include "agent_tools/libraries/git/git_read.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include <fmt/format.h>

#include "agent_tools/executor/context.h"
#include "agent_tools/libraries/git/confine.h"
#include "agent_tools/libraries/git/listings.h"
#include "agent_tools/libraries/git/policy.h"
#include "agent_tools/libraries/git/repository.h"
#include "agent_tools/libraries/shell/policy.h"
#include "agent_tools/libraries/shell/run_command.h"
#include "agent_tools/libraries/shell/runner.h"
#include "agent_tools/libraries/shell/user_env.h"
#include "core/path.h"
#include "platform/env.h"
#include "platform/os.h"
#include "platform/result.h"

namespace kestrova::tools::git {
namespace {

namespace fs = std::filesystem;

// The refusal of `diff` outside any repository, where git would compare any two paths.
constexpr std::string_view kDiffWithoutRepository =
    "git_read: diff needs a repository, and the project is not inside one";

// The most a config listing may print, and the most submodule configs looked into.
constexpr std::size_t kListingCap = 16 * 1024 * 1024;
constexpr std::size_t kMaxSubmodules = 1000;
constexpr std::size_t kMaxConfigFiles = 4000;
// As deep as git itself follows includes.
constexpr int kMaxIncludeDepth = 10;
constexpr std::string_view kListingTooLarge =
    "git_read: the repository's config is too large to read safely";

// Where a child runs when the call's folder is in no repository: an empty folder of its own,
// which git searches in vain (a `.git` planted in the workspace meanwhile is never looked
// at), so that git answers as it does outside a repository. Removed when it goes.
class EmptyFolder {
  public:
    EmptyFolder() {
        std::error_code ec;
        fs::path base = fs::temp_directory_path(ec);
        if (ec) base = "/tmp";
        std::string name = (base / "kestrova-git-XXXXXX").string();
        if (::mkdtemp(name.data()) == nullptr) return;
        path_ = name;
        handle_.reset(::open(path_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    }
    ~EmptyFolder() {
        if (!path_.empty()) ::rmdir(path_.c_str());
    }
    EmptyFolder(const EmptyFolder&) = delete;
    EmptyFolder& operator=(const EmptyFolder&) = delete;
    const fs::path& path() const { return path_; }
    int handle() const { return handle_.get(); }

  private:
    fs::path path_;
    platform::proc::UniqueFd handle_;
};

// The submodules' entries of `git ls-files --stage -z`, in its own form: all that is kept of it.
std::string gitlinks_only(std::string_view listing) {
    std::string out;
    for (std::size_t pos = 0; pos < listing.size();) {
        std::size_t end = listing.find('\0', pos);
        if (end == std::string_view::npos) end = listing.size();
        const std::string_view entry = listing.substr(pos, end - pos);
        if (entry.starts_with("160000 ")) {
            out += entry;
            out.push_back('\0');
        }
        pos = end + 1;
    }
    return out;
}

Json result_of(const shell::ChildCall& call, const fs::path& cwd, const shell::CommandOutput& out) {
    Json result = Json::object();
    result["subcommand"] = call.name;
    result["args"] = call.args;
    result["cwd"] = display(cwd);
    shell::put_output(result, out);
    return result;
}

// What is learnt of the repository before the verb runs, with git itself (which runs no program
// for any of it): the key names of every config git reads in the repository and in its
// submodules, or the answer to give instead (git could not read a config: what it said).
struct Inspected {
    std::vector<std::string> keys;
    std::optional<Json> stop;
};

// Looks at the repository (`repo`, whose top may be learnt here from its `core.worktree`) and
// at every submodule git would enter: each must stay inside (kOutside otherwise), and each
// config is listed with every file it includes, whatever the include's condition (git
// applies a conditional one where it runs, which may be a submodule).
class Inspector {
  public:
    Inspector(const shell::ChildCall& call, const shell::WorkDir& dir, int root_fd,
              const fs::path& real_root, Repository& repo, shell::ChildSetup& setup,
              const std::string& program, const std::optional<std::string>& child_path)
        : call_(call),
          dir_(dir),
          root_fd_(root_fd),
          real_root_(real_root),
          repo_(repo),
          setup_(setup),
          program_(program),
          child_path_(child_path),
          home_(platform::os::get("HOME").value_or("")) {}

    ToolResult<Inspected> run() {
        const fs::path common = common_dir(repo_.git_dir);
        auto own = list({"config", "--show-scope", "--list", "-z"}, setup_,
                        {repo_.git_dir / "config", repo_.git_dir / "config.worktree",
                         repo_.git_dir / "commondir", repo_.git_dir / "HEAD", common / "config",
                         common / "config.worktree"});
        KESTROVA_FORWARD_ERROR(own);
        if (done_.stop) return std::move(done_);
        std::optional<fs::path> worktree;
        for (const auto& e : config_entries(**own, true)) {
            if (e.scope != "local" && e.scope != "worktree") continue;
            done_.keys.push_back(e.name);
            if (e.name == "core.worktree") {
                auto at = worktree_of(e.value, repo_.git_dir);
                if (!at) return std::unexpected(at.error());
                worktree = *at;
            } else if (e.name == "blame.ignorerevsfile" &&
                       (call_.name == "blame" || call_.name == "annotate")) {
                auto file = config_path(e.value, repo_.top.empty() ? dir_.path : repo_.top, home_);
                if (file && !inside(root_fd_, real_root_, *file))
                    return std::unexpected(ToolError::InvalidArgument(fmt::format(
                        "git_read: the repository's blame.ignoreRevsFile names a file outside "
                        "the project ({}); blame would read it",
                        e.value)));
            }
        }
        if (repo_.top.empty() && worktree) {
            // git takes the work tree a git folder's config names: given as the others are.
            repo_.top = *worktree;
            setup_.env_set.emplace_back("GIT_WORK_TREE", relative_to(repo_.top, dir_.path));
        }

        for (const auto& git_dir : module_git_dirs(common, kMaxSubmodules)) {
            if (!git_dir_inside(root_fd_, real_root_, git_dir)) return std::unexpected(outside());
            add_config(git_dir);
        }
        if (!repo_.top.empty()) {
            std::vector<WorkTree> trees;
            trees.push_back({repo_.top, repo_.git_dir, -1});
            for (std::size_t i = 0; i < trees.size() && trees.size() < kMaxSubmodules; ++i) {
                auto r = look_into(trees, i);
                KESTROVA_FORWARD_ERROR(r);
                if (done_.stop) return std::move(done_);
            }
        }
        for (std::size_t i = 0; i < configs_.size(); ++i) {
            auto r = read_config(configs_[i].first, configs_[i].second);
            KESTROVA_FORWARD_ERROR(r);
            if (done_.stop) return std::move(done_);
        }
        return std::move(done_);
    }

  private:
    struct WorkTree {
        fs::path top;
        fs::path git_dir;
        int handle;  // -1: the call's own folder
    };

    static ToolError outside() { return ToolError::InvalidArgument(std::string(kOutside)); }

    // A listing by git; none when git failed (its answer is then the call's). `rests_on`: the
    // files git reads for it, besides those the listing itself names (the configs a
    // repository's config includes); while all are as they were, git's last answer is taken.
    ToolResult<std::optional<std::string>> list(std::vector<std::string> args,
                                                const shell::ChildSetup& setup,
                                                const std::vector<fs::path>& rests_on) {
        std::vector<std::pair<std::string, std::string>> env = setup.env_set;
        env.emplace_back("HOME", home_);
        env.emplace_back("XDG_CONFIG_HOME", platform::os::get("XDG_CONFIG_HOME").value_or(""));
        const std::string key = RememberedListings::key_of(program_, args, setup.cwd_handle, env);
        if (auto kept = RememberedListings::recall(key, rests_on))
            return std::optional<std::string>(std::move(*kept));
        const std::int64_t started = shell::stamp_clock_now();
        shell::StampedFiles files;
        for (const fs::path& p : rests_on) files.emplace_back(p, shell::stamp_of(p));
        auto listing = shell::run_inner(program_, args, dir_.path, call_.timeout, kListingCap,
                                        child_path_, setup);
        KESTROVA_FORWARD_ERROR(listing);
        if (listing->timed_out || listing->exit_code != 0 || listing->truncated_stdout) {
            // A config git cannot read stops the verb too: say what git said, run nothing.
            if (listing->truncated_stdout) {
                listing->stdout_text.clear();
                listing->stderr_text = std::string(kListingTooLarge);
            }
            done_.stop = result_of(call_, dir_.path, *listing);
            return std::optional<std::string>();
        }
        std::string text = std::move(listing->stdout_text);
        if (args.front() == "ls-files") text = gitlinks_only(text);
        bool known = true;
        if (args.front() == "config" && args[1] == "--show-scope") {
            const auto included = local_includes(text);
            known = included.has_value();
            for (const fs::path& p : included.value_or(std::vector<fs::path>{}))
                files.emplace_back(p, shell::stamp_of(p));
        }
        if (known) RememberedListings::keep(key, text, std::move(files), started);
        return std::optional<std::string>(std::move(text));
    }

    // Every file the repository's own configs include (`include.path`, `includeIf.*.path`,
    // whatever the condition) as the listing of its scopes names them: a relative one may be
    // taken from any folder such a config lies in, so each is named from all of them. None when
    // one is of a form not followed here ("~user/", "%(prefix)/"): such a listing is not kept.
    std::optional<std::vector<fs::path>> local_includes(std::string_view listing) const {
        constexpr std::size_t kMaxIncluded = 64;
        std::vector<std::string> values;
        for (const auto& e : config_entries(listing, true)) {
            if (e.scope != "local" && e.scope != "worktree") continue;
            if (e.name == "include.path" ||
                (e.name.starts_with("includeif.") && e.name.ends_with(".path"))) {
                if (!config_path(e.value, "/", home_)) return std::nullopt;
                values.push_back(e.value);
            }
        }
        std::vector<fs::path> bases = {repo_.git_dir, common_dir(repo_.git_dir)};
        std::set<fs::path> seen;
        std::vector<fs::path> out;
        for (std::size_t i = 0; i < bases.size() && out.size() < kMaxIncluded; ++i) {
            for (const std::string& value : values) {
                // The base only counts for a relative path; "~/" and absolute ones are the same
                // from any.
                auto p = config_path(value, bases[i], home_);
                if (!p || !seen.insert(*p).second) continue;
                out.push_back(*p);
                bases.push_back(p->parent_path());
            }
        }
        return out;
    }

    // The work tree a `core.worktree` value names (relative to the git folder), which must
    // lie inside.
    ToolResult<fs::path> worktree_of(const std::string& value, const fs::path& git_dir) {
        auto at = config_path(value, git_dir, home_);
        if (!at) return fs::path();
        auto real = core::real_location(at->lexically_normal());
        if (!real || !inside(root_fd_, real_root_, *real)) return std::unexpected(outside());
        return *real;
    }

    void add_config(const fs::path& git_dir) {
        if (!seen_git_dirs_.insert(git_dir).second) return;
        configs_.emplace_back(git_dir / "config", git_dir);
    }

    // The submodules recorded in a work tree's index: each folder git would enter must hold a
    // repository inside; its config is read, and its own submodules looked into in turn.
    ToolResult<void> look_into(std::vector<WorkTree>& trees, std::size_t index) {
        const WorkTree tree = trees[index];
        shell::ChildSetup setup = setup_;
        if (tree.handle >= 0) {
            setup.cwd_handle = tree.handle;
            setup.env_set.emplace_back("GIT_DIR", relative_to(tree.git_dir, tree.top));
            setup.env_set.emplace_back("GIT_WORK_TREE", ".");
        }
        const fs::path common = common_dir(tree.git_dir);
        auto staged = list(
            {"ls-files", "--stage", "-z", "--full-name", "--", ":/"}, setup,
            {tree.git_dir / "index", tree.git_dir / "config", tree.git_dir / "config.worktree",
             tree.git_dir / "commondir", tree.git_dir / "info/sparse-checkout", common / "config"});
        KESTROVA_FORWARD_ERROR(staged);
        if (done_.stop) return {};
        for (const std::string& path : gitlink_paths(**staged)) {
            if (trees.size() >= kMaxSubmodules) break;
            const fs::path folder = (tree.top / path).lexically_normal();
            auto real = core::real_location(folder);
            if (!real || !core::is_within(real_root_, *real)) return std::unexpected(outside());
            auto handle = shell::open_dir_beneath(root_fd_, real_root_, *real);
            if (!handle) {
                if (handle.error() == ENOENT || handle.error() == ENOTDIR) continue;  // not there
                return std::unexpected(outside());
            }
            auto sub = own_repository(root_fd_, real_root_, handle->get(), *real);
            if (!sub) return std::unexpected(ToolError::InvalidArgument(sub.error()));
            if (!*sub) continue;
            struct stat st {};
            if (::stat((*sub)->git_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
            add_config((*sub)->git_dir);
            handles_.push_back(std::move(*handle));
            trees.push_back({*real, (*sub)->git_dir, handles_.back().get()});
        }
        return {};
    }

    // A submodule's config and every file it includes: their key names, and the work tree its
    // `core.worktree` names, which must lie inside.
    ToolResult<void> read_config(const fs::path& config, const fs::path& git_dir) {
        std::vector<std::pair<fs::path, int>> files = {{config, 0}};
        std::set<fs::path> seen;
        while (!files.empty() && seen.size() < kMaxConfigFiles) {
            auto [file, depth] = files.back();
            files.pop_back();
            std::error_code ec;
            if (!fs::is_regular_file(file, ec) || !seen.insert(file).second) continue;
            auto listed = list({"config", "--file", file.string(), "--no-includes", "--list", "-z"},
                               setup_, {file});
            KESTROVA_FORWARD_ERROR(listed);
            if (done_.stop) return {};
            for (const auto& e : config_entries(**listed, false)) {
                done_.keys.push_back(e.name);
                if (e.name == "core.worktree") {
                    auto at = worktree_of(e.value, git_dir);
                    if (!at) return std::unexpected(at.error());
                }
            }
            if (depth + 1 >= kMaxIncludeDepth) continue;
            for (auto& inc : included_files(**listed, file, home_))
                files.emplace_back(std::move(inc), depth + 1);
        }
        return {};
    }

    const shell::ChildCall& call_;
    const shell::WorkDir& dir_;
    int root_fd_;
    const fs::path& real_root_;
    Repository& repo_;
    shell::ChildSetup& setup_;
    const std::string& program_;
    const std::optional<std::string>& child_path_;
    std::string home_;
    Inspected done_;
    std::vector<std::pair<fs::path, fs::path>> configs_;  // a config file and its git folder
    std::set<fs::path> seen_git_dirs_;
    std::vector<platform::proc::UniqueFd> handles_;
};

}  // namespace

ToolMetadata GitReadTool::metadata() const {
    return {
        "git_read",
        fmt::format(
            "Read the repository's git history and state — every read-only git verb with its "
            "full option set, and nothing that writes. Use it for: what changed since a commit "
            "(`log` with `--name-only`/`--name-status`, `<sha>..HEAD`, `-- <path>`), a commit's "
            "diff (`show`), working-tree changes (`status`, `diff`, `diff --cached`), who last "
            "touched a line (`blame -L`), where a string lived in history (`log -S`/`-G`), the "
            "current commit (`rev-parse HEAD`), branches and tags (list only). Allowed verbs: "
            "{}. Refused: any other verb, `--output`, `--ext-diff`, `--no-index`, `blame "
            "--contents`, `grep -O`, `--help` (`-h` shows the usage), `--remerge-diff`, `blame "
            "-S`/`--ignore-revs-file`, `diff` paths outside the project; branch and tag always "
            "list; stash only `list`/`show`; "
            "worktree only `list`. Arguments are passed literally (no shell): no pipes, globs or "
            "`$(...)` — use git's own options (`-n`, `--format`, `--since`, pathspecs) instead. "
            "Output is plain text, capped at 256 KB per stream (`truncated_stdout` says when) — "
            "narrow with a range, a pathspec or `-n` when a repo is big.",
            allowed_verbs()),
        "git",
        {
            {"subcommand",
             "The git verb, e.g. \"log\", \"show\", \"diff\", \"status\", \"blame\", "
             "\"rev-parse\".",
             "string", std::nullopt, true},
            {"args",
             "Arguments after the verb, one per element, passed literally — e.g. "
             "[\"--name-only\", \"--format=%h %s\", \"a1b2c3..HEAD\", \"--\", \"rozoda/src\"].",
             "array", Json::array(), false},
            {"cwd",
             "Optional directory to run in (relative to the workspace root, or absolute under "
             "it). Defaults to the workspace root.",
             "string", std::nullopt, false},
            {"timeout_ms", "Timeout in milliseconds (default 60000, max 600000)", "number",
             Json(shell::kDefaultTimeoutMs), false},
        }};
}

ToolResult<Json> GitReadTool::execute(Json params, const ExecutionContext& ctx) const {
    auto call = shell::read_child_call(params, "GitReadParams", "subcommand");
    KESTROVA_FORWARD_ERROR(call);

    auto argv = build_argv(call->name, call->args);
    if (!argv) return std::unexpected(ToolError::InvalidArgument(argv.error()));
    auto dir = shell::open_cwd_under(ctx.workspace_root, call->cwd);
    if (!dir) return std::unexpected(ToolError::InvalidArgument(dir.error()));

    std::error_code ec;
    const fs::path real_root = fs::canonical(ctx.workspace_root, ec);
    platform::proc::UniqueFd root_fd(
        ec ? -1 : ::open(real_root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!root_fd) return std::unexpected(ToolError::InvalidArgument(std::string(kOutside)));
    auto repo = find(root_fd.get(), real_root, dir->handle.get(), dir->path);
    if (!repo) return std::unexpected(ToolError::InvalidArgument(repo.error()));
    if (!*repo && call->name == "diff")
        return std::unexpected(ToolError::InvalidArgument(std::string(kDiffWithoutRepository)));
    if (call->name == "diff") {
        if (auto path = diff_path_outside(call->args, dir->path, real_root))
            return std::unexpected(ToolError::InvalidArgument(fmt::format(
                "git_read: '{}' lies outside the project; diff would compare files there", *path)));
    }

    std::optional<EmptyFolder> empty;
    shell::ChildSetup setup;
    fs::path ceiling = real_root.parent_path();
    setup.cwd_handle = dir->handle.get();
    if (!*repo) {
        empty.emplace();
        if (empty->handle() < 0)
            return std::unexpected(ToolError::Internal(
                fmt::format("spawn failed for git: {}", platform::os::error_text(errno))));
        setup.cwd_handle = empty->handle();
        ceiling = empty->path().parent_path();
    }

    // Every git child of the call runs confined where the kernel can: the git found here,
    // run by its full path, is the one allowed to run.
    const auto child_path = shell::child_path();
    const auto git = find_git(child_path);
    const std::string program = git ? git->program.string() : "git";
    std::optional<platform::landlock::Ruleset> rules;
    if (confine_) {
        auto made = child_rules(root_fd.get(), empty ? empty->handle() : -1, git ? &*git : nullptr,
                                git ? user_config_files(*git) : std::vector<fs::path>{});
        if (!made) return std::unexpected(ToolError::Internal(made.error()));
        rules = std::move(*made);
    }
    if (rules) setup.landlock_ruleset = rules->fd();
    // And boxed, with or without Landlock; git keeps where the user's own config lives.
    setup.boxed = true;
    setup.toolchain_env = {std::string(kGitOwnEnv)};

    auto env = base_env(*repo, ceiling, dir->path);
    setup.env_remove = std::move(env.remove);
    setup.env_set = std::move(env.set);
    auto set_overrides = [&](const std::vector<std::pair<std::string, std::string>>& overrides) {
        // A later setting of the same name replaces an earlier one.
        setup.env_set.emplace_back("GIT_CONFIG_COUNT", std::to_string(overrides.size()));
        for (std::size_t i = 0; i < overrides.size(); ++i) {
            setup.env_set.emplace_back(fmt::format("GIT_CONFIG_KEY_{}", i), overrides[i].first);
            setup.env_set.emplace_back(fmt::format("GIT_CONFIG_VALUE_{}", i), overrides[i].second);
        }
    };
    // The fixed overrides hold for the listings below already (ls-files would ask a file
    // system monitor).
    set_overrides(config_overrides({}));

    // The configs name the drivers to neutralise; read by git itself, which runs no program
    // for it.
    std::vector<std::string> repo_keys;
    if (*repo) {
        Inspector inspector(*call, *dir, root_fd.get(), real_root, **repo, setup, program,
                            child_path);
        auto inspected = inspector.run();
        KESTROVA_FORWARD_ERROR(inspected);
        if (inspected->stop) return std::move(*inspected->stop);
        repo_keys = std::move(inspected->keys);
    }
    set_overrides(config_overrides(repo_keys));

    auto out = shell::run_inner(program, *argv, dir->path, call->timeout, shell::kOutputCap,
                                child_path, setup);
    KESTROVA_FORWARD_ERROR(out);
    return result_of(*call, dir->path, *out);
}

}  // namespace kestrova::tools::git
