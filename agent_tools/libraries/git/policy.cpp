#include "agent_tools/libraries/git/policy.h"

#include <algorithm>

#include <fmt/format.h>

namespace kestrova_agent_tools::libraries::git::policy {
namespace {

std::string_view name_of(std::string_view arg) {
    return arg.substr(0, arg.find('='));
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
        if (auto r = refuse_writes(verb, args, kTagWriteFlags); !r)
            return std::unexpected(r.error());
        extra.push_back("--list");
    } else if (verb == "branch") {
        if (auto r = refuse_writes(verb, args, kBranchWriteFlags); !r)
            return std::unexpected(r.error());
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

    std::vector<std::string> argv(kPrefix.begin(), kPrefix.end());
    argv.emplace_back(verb);
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

}  // namespace kestrova_agent_tools::libraries::git::policy
