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

// Long options beyond the writing ones that run a program or read a file outside, each with
// what it would do. Refused like those, abbreviations included; `other` is an option of its
// own that merely shares the start.
struct RefusedOption {
    std::string_view name;
    std::string_view why;
    std::string_view other;
};
constexpr RefusedOption kRefusedForWhatTheyDo[] = {
    {"--remerge-diff", "runs the merge drivers the repository names", ""},
    {"--ignore-revs-file", "reads a file that may lie outside the project", "--ignore-rev"},
};

// The first short-option word (one '-', before "--") that holds `target`, scanning each word's
// letters as git bundles them: after a letter of `takes_value` the rest of the word, or the
// next word, is that option's value; after one of `takes_rest` the rest of the word is.
const std::string* short_option_with(const std::vector<std::string>& args, char target,
                                     std::string_view takes_value, std::string_view takes_rest) {
    bool value_next = false;
    for (const auto& arg : args) {
        if (value_next) {
            value_next = false;
            continue;
        }
        if (arg == "--") break;
        if (arg.size() < 2 || arg[0] != '-' || arg[1] == '-') continue;
        for (std::size_t i = 1; i < arg.size(); ++i) {
            const char c = arg[i];
            if (c == target) return &arg;
            if (takes_value.find(c) != std::string_view::npos) {
                value_next = i + 1 == arg.size();
                break;
            }
            if (takes_rest.find(c) != std::string_view::npos) break;
        }
    }
    return nullptr;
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
        // git turns `<verb> --help` into `git help <verb>`, which starts the manual viewer a
        // config may name. (`-h` only prints the usage.)
        if (arg == "--help")
            return std::unexpected(std::string(
                "'--help' opens git's manual in a viewer program the repository can name; not "
                "allowed"));
    }
    for (const auto& arg : args) {
        if (!arg.starts_with("--") || arg.size() <= 2) continue;
        std::string_view name = name_of(arg);
        for (const auto& option : kRefusedForWhatTheyDo) {
            if (name == option.other) continue;
            if (!option.name.starts_with(name) && !name.starts_with(option.name)) continue;
            if (name.size() < 4)
                return std::unexpected(
                    fmt::format("'{}' is too short to tell apart from a writing option", arg));
            return std::unexpected(
                fmt::format("'{}' ({}) {}; not allowed", arg, option.name, option.why));
        }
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
        // -O takes its program from the rest of the word, after any other letters (`-iOless`);
        // -e, -f, -A, -B, -C and -m take a value, which may itself read "-O".
        if (const auto* arg = short_option_with(args, 'O', "efABCm", ""))
            return std::unexpected(
                fmt::format("'{}' opens files in a pager program; not allowed", *arg));
    } else if (verb == "blame" || verb == "annotate") {
        // -S reads the revisions from a file; -L takes a value, -C and -M the rest of the word.
        if (const auto* arg = short_option_with(args, 'S', "L", "CM"))
            return std::unexpected(fmt::format(
                "'{}' (blame -S) reads revisions from a file that may lie outside the project; "
                "not allowed",
                *arg));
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
