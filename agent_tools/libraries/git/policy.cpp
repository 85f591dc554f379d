#include "agent_tools/libraries/git/policy.h"
#include "platform/result.h"

#include <algorithm>

#include <fmt/format.h>

namespace kestrova::tools::git {
namespace {

std::string_view name_of(std::string_view arg) {
    return arg.substr(0, arg.find('='));
}

// The verbs that take git's diff options, where a text conversion or an external diff
// program the repository names could otherwise run.
constexpr std::string_view kDiffOptionVerbs[] = {
    "log",       "show",       "diff",       "shortlog", "range-diff", "whatchanged",
    "diff-tree", "diff-files", "diff-index", "reflog",   "stash"};
// The verbs that take `--no-textconv` but not `--no-ext-diff`.
constexpr std::string_view kTextconvOnlyVerbs[] = {"blame", "annotate", "grep"};

bool among(std::span<const std::string_view> list, std::string_view verb) {
    return std::find(list.begin(), list.end(), verb) != list.end();
}

}  // namespace

std::string allowed_verbs() {
    std::string out;
    for (auto v : kReadOnlyVerbs) {
        if (!out.empty()) out += ", ";
        out += v;
    }
    return out;
}

std::expected<void, std::string> refuse_writes(std::string_view verb,
                                               const std::vector<std::string>& args,
                                               std::span<const std::string_view> flags) {
    for (const auto& arg : args) {
        std::string_view name = name_of(arg);
        if (std::find(flags.begin(), flags.end(), name) != flags.end())
            return std::unexpected(
                fmt::format("{} {}: changes refs; {} is list-only here", verb, arg, verb));
    }
    return {};
}

std::expected<std::vector<std::string>, std::string> build_argv(
    std::string_view verb, const std::vector<std::string>& args) {
    if (std::find(kReadOnlyVerbs.begin(), kReadOnlyVerbs.end(), verb) == kReadOnlyVerbs.end())
        return std::unexpected(
            fmt::format("'{}' is not a read-only git verb. Allowed: {}", verb, allowed_verbs()));

    for (const auto& arg : args) {
        if (!arg.starts_with("--") || arg.size() <= 2) continue;
        std::string_view name = name_of(arg);
        for (auto option : kRefusedLongOptions) {
            // git takes any unambiguous abbreviation of a long option, and a name that
            // extends an option ("--outputx") is refused as well.
            if (!option.starts_with(name) && !name.starts_with(option)) continue;
            if (name.size() < 4)
                return std::unexpected(
                    fmt::format("'{}' is too short to tell apart from a writing option", arg));
            return std::unexpected(fmt::format(
                "'{}' ({}) writes, runs a program, or reads outside the repo; not allowed", arg,
                option));
        }
    }

    std::vector<std::string> extra;
    if (verb == "tag") {
        KESTROVA_TRY(refuse_writes(verb, args, kTagWriteFlags));
        extra.push_back("--list");
    } else if (verb == "branch") {
        KESTROVA_TRY(refuse_writes(verb, args, kBranchWriteFlags));
        if (!(args.size() == 1 && args[0] == "--show-current")) extra.push_back("--list");
    } else if (verb == "diff") {
        extra.push_back("--no-ext-diff");
    } else if (verb == "grep") {
        for (const auto& arg : args)
            if (arg.starts_with("-O"))
                return std::unexpected(
                    fmt::format("'{}' opens files in a pager program; not allowed", arg));
    } else if (verb == "stash") {
        if (args.empty() || (args[0] != "list" && args[0] != "show"))
            return std::unexpected("stash: only `list` and `show` are read-only");
    } else if (verb == "worktree") {
        if (args.empty() || args[0] != "list")
            return std::unexpected("worktree: only `list` is read-only");
    } else if (verb == "reflog") {
        for (const auto& arg : args) {
            if (arg.empty()) break;
            if (arg.starts_with('-')) continue;
            if (arg == "drop" || arg == "expire" || arg == "delete")
                return std::unexpected(
                    fmt::format("reflog {}: rewrites the reflog; not allowed", arg));
            break;
        }
    }

    // No program a driver names: options placed before the caller's own, after a
    // subcommand where the verb has one (`stash show`, `reflog show`).
    std::size_t lead = 0;
    std::vector<std::string> guards;
    if (among(kDiffOptionVerbs, verb)) {
        if (verb != "diff") guards.emplace_back("--no-ext-diff");  // diff has it already
        guards.emplace_back("--no-textconv");
        if (verb == "stash") {
            lead = 1;  // list or show
        } else if (verb == "reflog" && !args.empty() && !args[0].starts_with('-')) {
            if (args[0] == "show") {
                lead = 1;
            } else if (args[0] == "exists") {
                guards.clear();  // no history is shown
            }
        }
    } else if (among(kTextconvOnlyVerbs, verb)) {
        guards.emplace_back("--no-textconv");
    }

    std::vector<std::string> argv(kPrefix.begin(), kPrefix.end());
    argv.emplace_back(verb);
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.insert(argv.end(), args.begin(), args.begin() + static_cast<std::ptrdiff_t>(lead));
    argv.insert(argv.end(), guards.begin(), guards.end());
    argv.insert(argv.end(), args.begin() + static_cast<std::ptrdiff_t>(lead), args.end());
    return argv;
}

}  // namespace kestrova::tools::git
