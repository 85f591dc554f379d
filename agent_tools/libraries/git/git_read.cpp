#include "agent_tools/libraries/git/git_read.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "agent_tools/executor/context.h"
#include "agent_tools/libraries/git/policy.h"
#include "agent_tools/libraries/git/repository.h"
#include "agent_tools/libraries/shell/policy.h"
#include "agent_tools/libraries/shell/run_command.h"
#include "agent_tools/libraries/shell/runner.h"
#include "agent_tools/libraries/shell/user_env.h"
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
            "--contents`, `grep -O`; branch and tag always list; stash only `list`/`show`; "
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
    auto env = base_env(*repo, ceiling);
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
    const auto child_path = shell::child_path();

    // The repository's own config names the drivers to neutralise; read by git itself (with
    // includes), which runs no program for it. So do its submodules' configs: git runs in
    // them too (status looks into each), with the same overrides.
    std::vector<std::string> repo_keys;
    if (*repo) {
        std::optional<Json> stop;
        auto list = [&](std::vector<std::string> args) -> ToolResult<std::string> {
            auto listing = shell::run_inner("git", args, dir->path, call->timeout, kListingCap,
                                            child_path, setup);
            KESTROVA_FORWARD_ERROR(listing);
            if (listing->timed_out || listing->exit_code != 0 || listing->truncated_stdout) {
                // A config git cannot read stops the verb too: say what git said, run nothing.
                if (listing->truncated_stdout) {
                    listing->stdout_text.clear();
                    listing->stderr_text = std::string(kListingTooLarge);
                }
                Json result = Json::object();
                result["subcommand"] = call->name;
                result["args"] = call->args;
                result["cwd"] = display(dir->path);
                shell::put_output(result, *listing);
                stop = std::move(result);
            }
            return std::move(listing->stdout_text);
        };
        auto own = list({"config", "--show-scope", "--name-only", "--list", "-z"});
        KESTROVA_FORWARD_ERROR(own);
        if (stop) return std::move(*stop);
        repo_keys = repository_keys(*own);
        std::vector<std::string> gitlinks;
        if (!(*repo)->top.empty()) {
            auto staged = list({"ls-files", "--stage", "-z", "--full-name", "--", ":/"});
            KESTROVA_FORWARD_ERROR(staged);
            if (stop) return std::move(*stop);
            gitlinks = gitlink_paths(*staged);
        }
        for (const auto& file : submodule_configs(dir->path, **repo, gitlinks, kMaxSubmodules)) {
            auto names = list(
                {"config", "--file", file.string(), "--includes", "--name-only", "--list", "-z"});
            KESTROVA_FORWARD_ERROR(names);
            if (stop) return std::move(*stop);
            for (auto& name : listed_names(*names)) repo_keys.push_back(std::move(name));
        }
    }
    set_overrides(config_overrides(repo_keys));

    auto out = shell::run_inner("git", *argv, dir->path, call->timeout, shell::kOutputCap,
                                child_path, setup);
    KESTROVA_FORWARD_ERROR(out);

    Json result = Json::object();
    result["subcommand"] = call->name;
    result["args"] = call->args;
    result["cwd"] = display(dir->path);
    shell::put_output(result, *out);
    return result;
}

}  // namespace kestrova::tools::git
