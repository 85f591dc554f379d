/*
 * Reports how one file stands in git: its work-tree status and the commits reachable from HEAD
 * that changed it. A call goes from cheap path checks to opening the repository, turns the file
 * into a path relative to the work tree, reads the status once the rule files are vetted, and then
 * walks commits, comparing the file's blob id in each with that in its parents. Library objects
 * and the memo of blob ids belong to a single call; only the library's initialisation is shared by
 * the process. Failures before the relative path is known give no result, later ones show up in
 * the status or note.
 */
#include "agent_tools/libraries/filesystem/git_history.h"

#include <sys/stat.h>

#include <git2.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <fmt/format.h>

#include "agent_tools/libraries/filesystem/read.h"
#include "platform/text.h"
#include "platform/walk/walk.h"

namespace kestrova::tools::files {

namespace fs = std::filesystem;

namespace {

// Has to run before any other libgit2 call. The once-flag makes concurrent first calls wait for a
// single initialisation.
void init_libgit2() {
    static std::once_flag once;
    std::call_once(once, [] { git_libgit2_init(); });
}

// Owning handles for the libgit2 objects of one call.
template <class T, void (*Free)(T*)>
struct Owned {
    // Stays null until a library call fills it through out(), so a failed lookup leaves nothing to
    // free.
    T* p = nullptr;
    Owned() = default;
    // A copy would free the same object twice.
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    ~Owned() {
        if (p) Free(p);
    }
    // For one fill per handle: a second would overwrite the pointer and leak the first object.
    T** out() { return &p; }
    T* get() const { return p; }
};

using Repo = Owned<git_repository, git_repository_free>;
using Ref = Owned<git_reference, git_reference_free>;
using Obj = Owned<git_object, git_object_free>;
using Entry = Owned<git_tree_entry, git_tree_entry_free>;
using Walk = Owned<git_revwalk, git_revwalk_free>;
using Commit = Owned<git_commit, git_commit_free>;
using Tree = Owned<git_tree, git_tree_free>;

// Separate from Owned because the struct itself lives here and only its contents are the library's
// to release.
struct Buf {
    git_buf b = GIT_BUF_INIT;
    ~Buf() { git_buf_dispose(&b); }
};

// Call it right after the failing call: the library keeps one last error per thread, and a later
// call may replace it.
std::string last_error_text() {
    const git_error* e = git_error_last();
    return e && e->message ? std::string(e->message) : std::string("unknown error");
}

// The raw id bytes may include NULs, hence the explicit length.
std::string oid_key(const git_oid* id) {
    return std::string(reinterpret_cast<const char*>(id->id), GIT_OID_RAWSZ);
}

// Component-wise prefix strip; none when `path` does not begin with `base`.
std::optional<std::vector<fs::path>> strip_prefix(const fs::path& path, const fs::path& base) {
    // With base "/w/repo/", the path "/w/repo/src/f.txt" leaves {"src", "f.txt"}, while
    // "/w/repo2/f.txt" gives none because "repo2" is not "repo".
    auto pi = path.begin();
    for (auto bi = base.begin(); bi != base.end(); ++bi) {
        if (bi->empty()) continue;  // the trailing "/" of a work-tree path
        if (pi == path.end() || *pi != *bi) return std::nullopt;
        ++pi;
    }
    std::vector<fs::path> rest;
    for (; pi != path.end(); ++pi) {
        if (!pi->empty()) rest.push_back(*pi);
    }
    return rest;
}

// Tries the paths as written first. If that fails, both are resolved and compared again, which
// covers a file reached through a linked folder while the library reports the real work tree. A
// path that cannot be resolved gives none.
std::optional<std::string> relative_to_workdir(const fs::path& file, const fs::path& workdir) {
    auto rest = strip_prefix(file, workdir);
    if (!rest) {
        std::error_code ec1, ec2;
        fs::path cf = fs::canonical(file, ec1);
        fs::path cw = fs::canonical(workdir, ec2);
        if (ec1 || ec2) return std::nullopt;
        rest = strip_prefix(cf, cw);
        if (!rest) return std::nullopt;
    }
    std::string rel;
    for (const auto& c : *rest) {
        if (!rel.empty()) rel += '/';
        rel += platform::text::lossy(c.native());
    }
    // The file is the work tree's top itself, which has no entry name to look up.
    if (rel.empty()) return std::nullopt;
    return rel;
}

// Flags can be combined, so the order of the tests decides the word: a file newly staged and then
// edited again is "added", not "modified". Whatever has no word of its own, such as a deletion,
// falls to "modified".
std::string status_word(git_repository* repo, const std::string& rel) {
    unsigned int flags = 0;
    if (git_status_file(&flags, repo, rel.c_str()) != 0) return "unknown";
    if (flags & GIT_STATUS_CONFLICTED) return "conflicted";
    if (flags & GIT_STATUS_IGNORED) return "ignored";
    if (flags & GIT_STATUS_WT_NEW) return "untracked";
    if (flags & GIT_STATUS_INDEX_NEW) return "added";
    if (flags != 0) return "modified";
    return "clean";
}

using BlobMemo = std::unordered_map<std::string, std::optional<git_oid>>;

// The file's blob id in a commit's tree, or none when it is absent or the tree cannot be read. The
// memo is keyed by commit alone, so one memo must serve one `rel` only. It pays off because a
// commit is usually asked about first as a parent and then in its own turn; absence is remembered
// too.
std::optional<git_oid> blob_at(const git_commit* commit, const std::string& rel, BlobMemo& memo) {
    std::string key = oid_key(git_commit_id(commit));
    if (auto it = memo.find(key); it != memo.end()) return it->second;
    std::optional<git_oid> answer;
    Tree tree;
    if (git_commit_tree(tree.out(), commit) == 0) {
        Entry entry;
        if (git_tree_entry_bypath(entry.out(), tree.get(), rel.c_str()) == 0) {
            // Copies the id, as the pointer leads into the entry, which is freed at the end of
            // this block.
            answer = *git_tree_entry_id(entry.get());
        }
    }
    memo.emplace(std::move(key), answer);
    return answer;
}

// Absent on both sides counts as the same, so commits made before the file existed are not taken
// for changes.
bool same_state(const std::optional<git_oid>& a, const std::optional<git_oid>& b) {
    if (!a && !b) return true;
    if (a && b) return git_oid_equal(&*a, &*b) != 0;
    return false;
}

std::string trim(std::string_view s) {
    auto ws = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    };
    size_t b = 0, e = s.size();
    while (b < e && ws(s[b])) ++b;
    while (e > b && ws(s[e - 1])) --e;
    return std::string(s.substr(b, e - b));
}

// Fills each field on its own, so one that is missing or not valid text does not cost the others.
CommitSummary summarize(git_repository* repo, git_commit* commit, bool full) {
    CommitSummary out;
    const git_oid* id = git_commit_id(commit);

    // The full id stands in when no short one can be had; the extra byte holds the closing NUL.
    char hex[GIT_OID_HEXSZ + 1] = {};
    git_oid_tostr(hex, sizeof hex, id);
    out.sha = hex;
    {
        Obj obj;
        if (git_object_lookup(obj.out(), repo, id, GIT_OBJECT_ANY) == 0) {
            Buf buf;
            if (git_object_short_id(&buf.b, obj.get()) == 0 && buf.b.ptr) {
                std::string_view s(buf.b.ptr, buf.b.size);
                if (platform::text::is_valid_utf8(s)) out.sha = std::string(s);
            }
        }
    }

    const char* raw = git_commit_message(commit);
    std::string message = raw ? raw : "";
    // Invalid text yields no trailers, though the subject and body below are still shown through a
    // lossy conversion.
    if (!platform::text::is_valid_utf8(message)) message.clear();
    git_message_trailer_array arr{};
    if (git_message_trailers(&arr, message.c_str()) == 0) {
        for (size_t i = 0; i < arr.count; ++i) {
            std::string_view key = arr.trailers[i].key ? arr.trailers[i].key : "";
            std::string_view value = arr.trailers[i].value ? arr.trailers[i].value : "";
            // 14 is the length of "co-authored-by"; checking it first keeps the index below within
            // the literal. Letter case is ignored.
            bool co = key.size() == 14;
            for (size_t k = 0; co && k < key.size(); ++k) {
                char c = key[k];
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
                co = c == "co-authored-by"[k];
            }
            if (co) {
                // Keeps the name before the "<": "Bea <mail>" is cut at index 4 and trimmed to
                // "Bea". Without a "<", find gives npos and the whole value is kept.
                out.co_authors.push_back(trim(value.substr(0, value.find('<'))));
            } else {
                out.trailers.push_back(fmt::format("{}: {}", key, value));
            }
        }
        git_message_trailer_array_free(&arr);
    }

    const git_signature* author = git_commit_author(commit);
    // The author's time, not the committer's, and without the zone offset: 10:00 at +02:00 comes
    // out as 08:00 UTC. Times before 1970 are shown as 1970's start.
    int64_t secs = author ? author->when.time : 0;
    if (secs < 0) secs = 0;
    out.date =
        format_system_time(std::chrono::system_clock::time_point{std::chrono::seconds{secs}});
    if (author && author->name && platform::text::is_valid_utf8(author->name))
        out.author = author->name;

    const char* summary = git_commit_summary(commit);
    out.subject = summary ? platform::text::lossy(summary) : "";
    if (full) {
        const char* body = git_commit_body(commit);
        if (body) {
            std::string t = trim(platform::text::lossy(body));
            // A blank body is left unset, so that it gets no key in the JSON.
            if (!t.empty()) out.body = std::move(t);
        }
    }
    return out;
}

void add_note(FileHistory& h, const std::string& text) {
    h.note = h.note ? *h.note + "; " + text : text;
}

// The most a file that the library reads whole to answer a status may hold: a gitlink file is
// one line naming a folder; ignore and attribute files get the walk's cap for ignore files.
constexpr std::uint64_t kMaxGitLinkBytes = 16 << 10;
constexpr std::uint64_t kMaxRuleFileBytes = platform::walk::kMaxIgnoreFileBytes;

// Why the library must not be given `path` to read, as it reads it (links followed, the whole
// file held, a FIFO opened and waited on), or none when it may: a FIFO would hold the call for
// ever, and a file past `cap` (a sparse one of many GiB costs no disk) would be held and parsed
// whole.
std::optional<std::string> unreadable(const fs::path& path, std::uint64_t cap) {
    struct stat st {};
    // A path that cannot be examined is no obstacle: most folders have no rule file at all.
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    const std::string shown = platform::text::lossy(path.native());
    if (S_ISFIFO(st.st_mode)) return shown + " is a FIFO";
    // A file of exactly `cap` bytes still passes.
    if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > cap) {
        return fmt::format("{} holds {} bytes (max {})", shown, st.st_size, cap);
    }
    return std::nullopt;
}

// Whether `dir` or a folder above it holds a ".git" entry (a folder, or the file of a linked
// work tree) that the library may read: the nearest one is the one it takes.
bool below_git_entry(const fs::path& dir) {
    // lstat lets even a dangling ".git" link count as the nearest entry, and the search ends there
    // rather than going on to a repository further up. At the root, or at the empty end of a
    // relative path, no relative part is left and the loop stops.
    struct stat st {};
    for (fs::path d = dir;; d = d.parent_path()) {
        if (::lstat((d / ".git").c_str(), &st) == 0) {
            return !unreadable(d / ".git", kMaxGitLinkBytes);
        }
        if (!d.has_relative_path()) return false;
    }
}

// The first ignore or attribute file that a status of `rel` would have the library read and
// that it must not: those of every folder from the work tree's top down to the file's, and the
// repository's own. None when all may be read.
std::optional<std::string> unreadable_rule_file(git_repository* repo, const fs::path& workdir,
                                                const std::string& rel) {
    const fs::path git_dir = git_repository_path(repo);
    for (const char* name : {"info/exclude", "info/attributes"}) {
        if (auto why = unreadable(git_dir / name, kMaxRuleFileBytes)) return why;
    }
    fs::path dir = workdir;
    const fs::path folders = fs::path(rel).parent_path();
    auto next = folders.begin();
    for (;;) {
        for (const char* name : {".gitignore", ".gitattributes"}) {
            if (auto why = unreadable(dir / name, kMaxRuleFileBytes)) return why;
        }
        // Tested after the folder's own files, so the last folder is covered too: for "a/b/f.txt"
        // the top, "a" and "a/b" are checked, for "f.txt" just the top.
        if (next == folders.end()) return std::nullopt;
        dir /= *next++;
    }
}

}  // namespace

std::optional<FileHistory> file_history(const fs::path& file, uint64_t limit, bool full) {
    return file_history(file, limit, full, WalkBudget{});
}

std::optional<FileHistory> file_history(const fs::path& file, uint64_t limit, bool full,
                                        const WalkBudget& budget) {
    // A bare file name has no folder to start the search from.
    if (!file.has_parent_path()) return std::nullopt;
    // A work tree has a ".git" entry at its top. Without one above the file there is nothing to
    // find, and starting the library (it loads the system's certificates) would cost more than
    // reading a large file.
    if (!below_git_entry(file.parent_path())) return std::nullopt;
    init_libgit2();

    Buf found;
    std::string start = file.parent_path().native();
    if (git_repository_discover(&found.b, start.c_str(), 1, nullptr) != 0) return std::nullopt;
    Repo repo;
    if (git_repository_open(repo.out(), found.b.ptr) != 0) return std::nullopt;
    const char* workdir = git_repository_workdir(repo.get());
    // A bare repository has no work tree.
    if (!workdir) return std::nullopt;
    auto rel = relative_to_workdir(file, fs::path(workdir));
    if (!rel) return std::nullopt;

    FileHistory h;
    // Must come before the status, which is what makes the library open these files. The commit
    // walk below compares tree entries and goes ahead either way.
    if (auto why = unreadable_rule_file(repo.get(), fs::path(workdir), *rel)) {
        h.status = "unknown";
        h.note = "status not read: " + *why;
    } else {
        h.status = status_word(repo.get(), *rel);
    }
    // Tells "asked for, none found" (an empty list) from "not asked for" (no list, when the limit
    // is 0).
    auto empty_list = [&] {
        if (limit >= 1) h.commits = std::vector<CommitSummary>{};
    };

    {
        // A file missing from HEAD's tree, or a HEAD without commits, ends here without a note.
        // This spares a walk through the whole history for a new file, and means a file deleted in
        // HEAD shows no earlier commits.
        Ref head;
        Obj tree;
        Entry entry;
        if (git_repository_head(head.out(), repo.get()) != 0 ||
            git_reference_peel(tree.out(), head.get(), GIT_OBJECT_TREE) != 0 ||
            git_tree_entry_bypath(entry.out(), reinterpret_cast<git_tree*>(tree.get()),
                                  rel->c_str()) != 0) {
            empty_list();
            return h;
        }
    }

    Walk walk;
    if (git_revwalk_new(walk.out(), repo.get()) != 0 || git_revwalk_push_head(walk.get()) != 0) {
        add_note(h, "history unavailable: " + last_error_text());
        empty_list();
        return h;
    }

    // A limit of 0 still needs one commit, for last_change; 3 stays 3 and 200 becomes 50.
    const uint64_t target = limit >= 1 ? std::min(limit, kMaxListedCommits) : 1;
    BlobMemo memo;
    uint64_t walked = 0;
    const auto started = std::chrono::steady_clock::now();
    std::vector<CommitSummary> found_commits;

    git_oid id;
    while (git_revwalk_next(&id, walk.get()) == 0) {
        auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - started)
                           .count();
        // Checked before the commit is counted: with a budget of 100, the 101st commit triggers
        // the note, while a history of exactly 100 ends without one. The time test is strict, so a
        // budget of -1 ms stops before the first commit.
        if (walked == budget.max_commits || elapsed > budget.max_ms) {
            add_note(h, fmt::format("history walk stopped after {} commits ({} ms) before it "
                                    "reached what was asked; older changes were not scanned",
                                    walked, elapsed));
            break;
        }
        ++walked;
        Commit commit;
        // A commit that cannot be loaded is skipped, though it has used up budget.
        if (git_commit_lookup(commit.out(), repo.get(), &id) != 0) continue;

        auto b = blob_at(commit.get(), *rel, memo);
        unsigned int parents = git_commit_parentcount(commit.get());
        bool any_parent_same = false;
        bool any_parent_has = false;
        for (unsigned int i = 0; i < parents; ++i) {
            std::optional<git_oid> pb;
            Commit parent;
            if (git_commit_parent(parent.out(), commit.get(), i) == 0) {
                // A parent that cannot be loaded counts as one without the file.
                pb = blob_at(parent.get(), *rel, memo);
            }
            if (pb) any_parent_has = true;
            if (same_state(pb, b)) any_parent_same = true;
        }
        // A first commit changes the file if it has it. Any other must differ from every parent,
        // so a merge that takes one side's version is not listed, while a deletion is.
        bool changed = parents == 0 ? b.has_value() : !any_parent_same;
        if (!changed) continue;
        found_commits.push_back(summarize(repo.get(), commit.get(), full));
        // No parent has the file, so it begins here and the walk ends. Renames are not followed:
        // the new name begins at the renaming commit.
        if ((b && !any_parent_has) || found_commits.size() >= target) break;
    }

    // Copied before the list is moved away on the next step; swapping the two would read an
    // emptied vector.
    if (!found_commits.empty()) h.last_change = found_commits.front();
    if (limit >= 1) h.commits = std::move(found_commits);
    return h;
}

// Empty lists and an unset body get no key.
nlohmann::json to_json(const CommitSummary& c) {
    nlohmann::json j = {
        {"sha", c.sha}, {"date", c.date}, {"author", c.author}, {"subject", c.subject}};
    if (!c.co_authors.empty()) j["co_authors"] = c.co_authors;
    if (!c.trailers.empty()) j["trailers"] = c.trailers;
    if (c.body) j["body"] = *c.body;
    return j;
}

nlohmann::json to_json(const FileHistory& h) {
    nlohmann::json j = {{"status", h.status}};
    if (h.last_change) j["last_change"] = to_json(*h.last_change);
    if (h.commits) {
        // Created even when there is nothing to add, so an empty list appears as [] rather than as
        // a missing key.
        j["commits"] = nlohmann::json::array();
        for (const auto& c : *h.commits) j["commits"].push_back(to_json(c));
    }
    if (h.note) j["note"] = *h.note;
    return j;
}

}  // namespace kestrova::tools::files
