/*
 * Walks a folder tree depth first and yields one entry or error per call, leaving out what
 * overrides, ignore files, the hidden rule or the caller's filter reject. A WalkBuilder collects
 * settings, and build copies them into a Walk::State, which reads nothing before the first next. A
 * yielded folder only becomes pending; the following next opens it from its parent's handle, loads
 * its rules and pushes it on the stack, and until then skip_current_dir can drop it. Each folder's
 * rules link to those of its parent, so a verdict is sought from the innermost folder outward.
 */
#include "platform/walk/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/os.h"
#include "platform/result.h"

namespace kestrova::platform::walk {

namespace fs = std::filesystem;

// Trailing slashes do not count: "a/b//" gives "b", "/" gives "/" and an empty path gives an empty
// name. The view points into path, so it must not outlive the entry or a change to its path.
std::string_view Entry::file_name() const {
    const std::string& s = path.native();
    std::size_t end = s.size();
    while (end > 1 && s[end - 1] == '/') --end;
    const std::size_t slash = s.rfind('/', end - 1);
    if (slash == std::string::npos || end == 0) return std::string_view(s).substr(0, end);
    if (slash + 1 == end) return std::string_view(s).substr(0, end);  // "/" itself
    return std::string_view(s).substr(slash + 1, end - slash - 1);
}

// --- Overrides ----------------------------------------------------------------

std::expected<void, std::string> Overrides::add(std::string_view glob) {
    auto expanded = expand_braces(glob);
    KESTROVA_FORWARD_ERROR(expanded);
    for (const auto& g : *expanded) {
        IgnorePattern pat;
        // A glob that parses to no pattern is dropped without an error.
        if (!parse_ignore_line(g, pat)) continue;
        // Ignore-file syntax, read the other way round: a plain glob selects.
        if (!pat.negated) ++whitelists_;
        patterns_.push_back(std::move(pat));
    }
    return {};
}

Overrides::Verdict Overrides::matched(std::string_view rel, std::string_view name,
                                      bool is_dir) const {
    // The pattern added last wins, hence the search from the back. With "*.rs" and then "!gen.rs",
    // main.rs is whitelisted and gen.rs ignored.
    if (patterns_.empty()) return Verdict::None;
    for (auto it = patterns_.rbegin(); it != patterns_.rend(); ++it) {
        if (it->matches(rel, name, is_dir))
            return it->negated ? Verdict::Ignore : Verdict::Whitelist;
    }
    // Once some glob selects, a file that none matches is out. A folder gets None instead, because
    // files that do match may lie below it: with "*.rs", notes.txt is ignored but src is still
    // entered.
    if (whitelists_ > 0 && !is_dir) return Verdict::Ignore;
    return Verdict::None;
}

// --- Builder ------------------------------------------------------------------

WalkBuilder::WalkBuilder(fs::path start) : start_(std::move(start)) {}
WalkBuilder& WalkBuilder::hidden(bool v) {
    hidden_ = v;
    return *this;
}
WalkBuilder& WalkBuilder::ignore(bool v) {
    ignore_ = v;
    return *this;
}
WalkBuilder& WalkBuilder::git_ignore(bool v) {
    git_ignore_ = v;
    return *this;
}
WalkBuilder& WalkBuilder::git_global(bool v) {
    git_global_ = v;
    return *this;
}
WalkBuilder& WalkBuilder::git_exclude(bool v) {
    git_exclude_ = v;
    return *this;
}
WalkBuilder& WalkBuilder::parents(bool v) {
    parents_ = v;
    return *this;
}
WalkBuilder& WalkBuilder::require_git(bool v) {
    require_git_ = v;
    return *this;
}
// Counted from the start at depth 0: a limit of 0 yields the start alone, 1 adds its direct
// children, and no value means no limit.
WalkBuilder& WalkBuilder::max_depth(std::optional<std::size_t> d) {
    max_depth_ = d;
    return *this;
}
WalkBuilder& WalkBuilder::follow_links(bool v) {
    follow_links_ = v;
    return *this;
}
WalkBuilder& WalkBuilder::filter_entry(EntryFilter f) {
    filter_ = std::move(f);
    return *this;
}
WalkBuilder& WalkBuilder::overrides(Overrides o) {
    overrides_ = std::move(o);
    return *this;
}
WalkBuilder& WalkBuilder::global_excludes_file(std::optional<fs::path> file) {
    global_file_ = std::move(file);
    return *this;
}
// Only the number is kept here; build makes the duplicate the walk uses. The handle must therefore
// be open when build is called and may be closed afterwards. A negative value means no handle.
WalkBuilder& WalkBuilder::start_handle(int fd) {
    start_fd_ = fd;
    return *this;
}

// --- Reading files and git's configuration -----------------------------------

namespace {

// Ignore files are read as git reads them. One the project holds is never followed when it is a
// link: git reads no .gitignore through a link in the work tree (it stores such a link as a link),
// .ignore is taken the same way, and so is .git/info/exclude, which git would follow but which
// comes with the project as well; a link could lead anywhere, /dev/zero included. The user's
// global excludes file and git configuration are followed, as git follows them. Either way only
// a regular file is read: the open does not wait (a FIFO would hold it until a writer came) and
// what was opened is judged by its descriptor, so a folder, device, socket or FIFO counts as
// absent. A file past the cap counts as absent too, as recent git passes over an over-large
// pattern file: reading only its first part could cut a line into a different rule, and no real
// ignore file comes near the cap.
using platform::os::Links;

// `path` is taken from the folder `dir` when that is a handle.
std::optional<std::string> read_rules_file(const std::string& path, Links links,
                                           int dir = AT_FDCWD) {
    auto text = platform::os::read_all_at(dir, path, kMaxIgnoreFileBytes, links);
    // Missing, refused and over-large files all end up here, so the walk treats them as having no
    // rules and reports no error.
    if (!text) return std::nullopt;
    return std::move(*text);
}

std::string home_folder() {
    if (const char* h = std::getenv("HOME"); h && *h) return h;
    return {};
}

std::string trim_ascii(std::string_view s) {
    // Stripping '\r' as well lets files with CRLF line ends parse, since the caller splits on '\n'
    // only.
    std::size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r')) --e;
    return std::string(s.substr(b, e - b));
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // The cast matters: tolower is undefined for negative values, which a plain char gives for
        // bytes above 127 where it is signed.
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

// core.excludesFile from one git configuration file, if it sets it.
std::optional<std::string> excludes_file_in(const std::string& config) {
    auto text = read_rules_file(config, Links::Follow);
    if (!text) return std::nullopt;
    std::optional<std::string> found;
    bool in_core = false;
    std::size_t start = 0;
    while (start < text->size()) {
        std::size_t end = text->find('\n', start);
        if (end == std::string::npos) end = text->size();
        std::string line = trim_ascii(std::string_view(*text).substr(start, end - start));
        // Without a final newline end is the text's size, so start passes it and the loop stops.
        start = end + 1;
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        if (line[0] == '[') {
            const auto close = line.find(']');
            // The whole text between the brackets must be "core", so a header with a subsection,
            // such as [core "x"], switches in_core off.
            in_core = close != std::string::npos &&
                      iequals(trim_ascii(std::string_view(line).substr(1, close - 1)), "core");
            continue;
        }
        if (!in_core) continue;
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        if (!iequals(trim_ascii(std::string_view(line).substr(0, eq)), "excludesfile")) continue;
        std::string value = trim_ascii(std::string_view(line).substr(eq + 1));
        // The size check keeps a lone quote from counting as both the opening and the closing one.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        // Only the '~' is cut and the slash stays: with HOME=/h, "~/ignore" becomes "/h/ignore".
        if (value.starts_with("~/")) value = home_folder() + value.substr(1);
        found = value;
    }
    return found;
}

}  // namespace

std::optional<fs::path> default_global_excludes_file() {
    const std::string home = home_folder();
    std::string xdg;
    if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x) xdg = x;
    const std::string config_dir =
        !xdg.empty() ? xdg : (home.empty() ? std::string() : home + "/.config");
    std::optional<std::string> chosen;
    if (!config_dir.empty()) chosen = excludes_file_in(config_dir + "/git/config");
    if (!home.empty()) {
        // Read second so that a value in ~/.gitconfig wins over one in the configuration folder.
        if (auto v = excludes_file_in(home + "/.gitconfig")) chosen = v;
    }
    // An unset or empty setting falls back to git/ignore in the configuration folder: with HOME=/h
    // and no XDG_CONFIG_HOME that is /h/.config/git/ignore. Whether the file exists is not checked
    // here; the reader takes a missing one as no rules.
    if (chosen && !chosen->empty()) return fs::path(*chosen);
    if (config_dir.empty()) return std::nullopt;
    return fs::path(config_dir + "/git/ignore");
}

// --- The walk -----------------------------------------------------------------

namespace {

enum class Verdict { None, Whitelist, Ignore };

// The ignore rules found in one folder, linked to those of its parent.
struct IgnoreDir {
    // Has no trailing slash unless it is "/" itself; relative_to counts on that.
    std::string dir;  // absolute, lexical
    // Shared ownership keeps the chain alive for as long as some folder below still uses it.
    std::shared_ptr<const IgnoreDir> parent;
    IgnoreMatcher dot_ignore;
    IgnoreMatcher git_ignore;
    IgnoreMatcher git_exclude;
    bool has_git = false;
    bool in_repo = false;    // this folder or one above holds .git
    bool any_rules = false;  // this folder or one above holds patterns
};

// A plain pattern ignores and a negated one whitelists, the reverse of Overrides::matched.
Verdict match_list(const IgnoreMatcher& pats, std::string_view rel, std::string_view name,
                   bool is_dir) {
    const IgnorePattern* p = pats.last_match(rel, name, is_dir);
    if (p == nullptr) return Verdict::None;
    return p->negated ? Verdict::Whitelist : Verdict::Ignore;
}

// Expects abs to lie strictly below dir and does not check it: "/a/b" under "/a" gives "b". The
// root is a case of its own because it already ends in the slash that is otherwise skipped.
std::string_view relative_to(std::string_view abs, const std::string& dir) {
    if (dir == "/") return abs.substr(1);
    return abs.substr(dir.size() + 1);
}

std::string join(const std::string& dir, std::string_view name) {
    std::string out;
    out.reserve(dir.size() + 1 + name.size());
    out = dir;
    if (out.empty() || out.back() != '/') out += '/';
    out += name;
    return out;
}

// Absolute and lexically clean, without touching links.
std::string absolute_lexical(const fs::path& p) {
    std::error_code ec;
    // A relative start is taken from the current folder. Then "/a/./b/../c/" becomes "/a/c", the
    // form that relative_to and the climb through the parents in first() need.
    fs::path abs = p.is_absolute() ? p : fs::absolute(p, ec);
    if (ec) abs = p;
    std::string s = abs.lexically_normal().native();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

FileType type_of(mode_t mode) {
    if (S_ISDIR(mode)) return FileType::Dir;
    if (S_ISREG(mode)) return FileType::File;
    if (S_ISLNK(mode)) return FileType::Symlink;
    return FileType::Other;
}

}  // namespace

struct Walk::State {
    struct Frame {
        // Null until the folder is opened. Once the frame is on the stack the handle belongs to it
        // and is closed when the frame is popped or the State destroyed.
        DIR* dir = nullptr;
        std::string name;     // its name in the folder above (opened from there)
        std::string display;  // the folder as the caller sees it
        std::string abs;      // the folder as rules see it
        std::size_t depth = 0;
        std::shared_ptr<const IgnoreDir> ig;
        // Zero below the start unless links are followed.
        dev_t dev = 0;
        ino_t ino = 0;
    };

    WalkBuilder cfg;
    std::string start_abs;
    IgnoreMatcher global;
    std::shared_ptr<const IgnoreDir> parent_rules;  // rules of the start's parents
    // The open folders from the start down to the one being read, which is on top. Each level
    // holds a descriptor, since subfolders are opened from the handle above them.
    std::vector<Frame> stack;
    bool started = false;
    // The folder last yielded; it is opened when the walk resumes.
    std::optional<Frame> pending;

    // A copy of the builder's start handle, owned until the start is opened.
    int start_fd = -1;

    // The settings are copied, so later changes to the builder do not reach this walk. If
    // duplicating the handle fails, start_fd stays -1 and first() reports EBADF.
    explicit State(const WalkBuilder& b) : cfg(b) {
        if (b.start_fd_ >= 0) start_fd = ::fcntl(b.start_fd_, F_DUPFD_CLOEXEC, 0);
    }

    ~State() {
        // Handles remain here when a walk is dropped before its end.
        for (auto& f : stack) {
            if (f.dir) ::closedir(f.dir);
        }
        if (start_fd >= 0) ::close(start_fd);
    }

    // The rules of the folder `abs`, read from its handle `dir` when it has one.
    std::shared_ptr<const IgnoreDir> load_rules(const std::string& abs,
                                                std::shared_ptr<const IgnoreDir> parent,
                                                int dir = -1) const {
        auto node = std::make_shared<IgnoreDir>();
        node->dir = abs;
        node->parent = parent;
        auto read_rules = [&](const char* name) {
            return dir >= 0 ? read_rules_file(name, Links::Refuse, dir)
                            : read_rules_file(join(abs, name), Links::Refuse);
        };
        if (cfg.ignore_) {
            if (auto t = read_rules(".ignore"))
                node->dot_ignore = IgnoreMatcher(parse_ignore_text(*t));
        }
        // Any kind of entry named .git counts, so a work tree whose .git is a file is a repository
        // too; reading .git/info/exclude then fails and adds no rules.
        struct stat st {};
        node->has_git = dir >= 0 ? ::fstatat(dir, ".git", &st, AT_SYMLINK_NOFOLLOW) == 0
                                 : ::lstat(join(abs, ".git").c_str(), &st) == 0;
        node->in_repo = node->has_git || (parent && parent->in_repo);
        if (cfg.git_ignore_) {
            if (auto t = read_rules(".gitignore"))
                node->git_ignore = IgnoreMatcher(parse_ignore_text(*t));
        }
        if (cfg.git_exclude_ && node->has_git) {
            if (auto t = read_rules(".git/info/exclude"))
                node->git_exclude = IgnoreMatcher(parse_ignore_text(*t));
        }
        // Carried down from the parent so that ignore_verdict can return at once where no folder
        // on the way up has patterns.
        node->any_rules = !node->dot_ignore.empty() || !node->git_ignore.empty() ||
                          !node->git_exclude.empty() || (parent && parent->any_rules);
        return node;
    }

    // For each kind of file the innermost folder with a matching pattern decides. Between kinds,
    // .ignore beats .gitignore, which beats .git/info/exclude, which beats the global file. So
    // "!a.log" in an .ignore far above wins over "*.log" in the .gitignore right beside a.log.
    Verdict ignore_verdict(const IgnoreDir* node, std::string_view abs, std::string_view name,
                           bool is_dir) const {
        // When no repository is required, git's files count outside one as well.
        const bool any_git = !cfg.require_git_ || node->in_repo;
        if (!node->any_rules && !(any_git && !global.empty())) return Verdict::None;
        Verdict m_ignore = Verdict::None, m_gi = Verdict::None, m_ex = Verdict::None;
        bool saw_git = false;
        const IgnoreDir* repo_root = nullptr;
        for (const IgnoreDir* n = node; n != nullptr; n = n->parent.get()) {
            const std::string_view rel = relative_to(abs, n->dir);
            if (m_ignore == Verdict::None && !n->dot_ignore.empty())
                m_ignore = match_list(n->dot_ignore, rel, name, is_dir);
            if (any_git && !saw_git) {
                if (m_gi == Verdict::None && !n->git_ignore.empty())
                    m_gi = match_list(n->git_ignore, rel, name, is_dir);
                if (m_ex == Verdict::None && !n->git_exclude.empty())
                    m_ex = match_list(n->git_exclude, rel, name, is_dir);
            }
            if (n->has_git && !saw_git) repo_root = n;
            // Set only after this folder's own git rules were tried: the .gitignore beside .git
            // still counts, while those above the repository do not. The loop goes on regardless,
            // because .ignore files apply across that border.
            saw_git = saw_git || n->has_git;
        }
        if (m_ignore != Verdict::None) return m_ignore;
        if (m_gi != Verdict::None) return m_gi;
        if (m_ex != Verdict::None) return m_ex;
        if (any_git && !global.empty()) {
            // The global file's anchored patterns are relative to the work tree.
            const std::string_view rel =
                repo_root ? relative_to(abs, repo_root->dir) : abs.substr(1);
            return match_list(global, rel, name, is_dir);
        }
        return Verdict::None;
    }

    // Overrides come first, then the ignore rules, then the hidden rule, and the caller's filter
    // has the last word. A whitelisting override bypasses both the ignore and the hidden rule; a
    // whitelisting ignore rule, such as "!.env", bypasses the hidden one. The filter can still
    // reject either.
    bool skip(const Entry& e, const IgnoreDir* node, std::string_view abs) const {
        const std::string_view name = e.file_name();
        const bool is_dir = e.is_dir();
        bool whitelisted = false;
        bool decided = false;
        if (!cfg.overrides_.empty()) {
            const std::string_view rel = relative_to(abs, start_abs);
            switch (cfg.overrides_.matched(rel, name, is_dir)) {
                case Overrides::Verdict::Ignore:
                    return true;
                case Overrides::Verdict::Whitelist:
                    decided = true;
                    break;
                case Overrides::Verdict::None:
                    break;
            }
        }
        if (!decided) {
            const Verdict v = ignore_verdict(node, abs, name, is_dir);
            if (v == Verdict::Ignore) return true;
            whitelisted = v == Verdict::Whitelist;
            if (!whitelisted && cfg.hidden_ && name.starts_with('.')) return true;
        }
        if (cfg.filter_ && !cfg.filter_(e)) return true;
        return false;
    }

    WalkError error_for(const std::string& path, std::size_t depth, int err) const {
        return WalkError{path, depth, path + ": " + os::error_text(err), err};
    }

    // Opens a folder about to be walked: the start from its handle or path,
    // any other from the handle of the folder above it (which is on top of
    // the stack), without following a link unless links are followed.
    DIR* open_frame(const Frame& f) {
        if (f.depth == 0) {
            if (start_fd < 0) return ::opendir(f.display.c_str());
            // Opening "." gives a read position of its own. The duplicate shares its position with
            // the caller's handle, so reading through it would move that one and might not begin
            // at the first entry.
            int fd = ::openat(start_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            ::close(start_fd);
            start_fd = -1;
            DIR* d = fd < 0 ? nullptr : ::fdopendir(fd);
            // fdopendir takes the descriptor over only when it succeeds.
            if (d == nullptr && fd >= 0) ::close(fd);
            return d;
        }
        // With O_NOFOLLOW a folder that was replaced by a link after it was yielded fails to open
        // instead of leading the walk elsewhere.
        const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (cfg.follow_links_ ? 0 : O_NOFOLLOW);
        int fd = ::openat(::dirfd(stack.back().dir), f.name.c_str(), flags);
        if (fd < 0) return nullptr;
        DIR* d = ::fdopendir(fd);
        if (d == nullptr) ::close(fd);
        return d;
    }

    std::optional<WalkItem> open_pending() {
        // Cleared before the open is tried, so a folder that cannot be opened is reported once and
        // the next call carries on with its siblings. An empty result means success.
        Frame f = std::move(*pending);
        pending.reset();
        f.dir = open_frame(f);
        if (f.dir == nullptr)
            return WalkItem(std::unexpected(error_for(f.display, f.depth, errno)));
        // Must run before the push, while the top of the stack is still the parent. The start has
        // none there and takes the rules collected by first().
        f.ig = load_rules(f.abs, stack.empty() ? parent_rules : stack.back().ig, ::dirfd(f.dir));
        stack.push_back(std::move(f));
        return std::nullopt;
    }

    std::optional<WalkItem> first() {
        started = true;
        start_abs = absolute_lexical(cfg.start_);
        if (cfg.git_global_) {
            const auto file = cfg.global_file_ ? *cfg.global_file_ : default_global_excludes_file();
            if (file) {
                if (auto t = read_rules_file(file->native(), Links::Follow))
                    global = IgnoreMatcher(parse_ignore_text(*t));
            }
        }
        if (cfg.parents_ && start_abs != "/") {
            // Rules of every folder above the start, outermost first.
            std::vector<std::string> chain;
            std::string cur = start_abs;
            // Collects from the inside out: "/a/b/c" gives "/a/b", "/a" and "/". Loading then goes
            // backwards, since each node needs its parent's finished node.
            while (cur != "/") {
                const auto slash = cur.rfind('/');
                cur = slash == 0 ? std::string("/") : cur.substr(0, slash);
                chain.push_back(cur);
            }
            std::shared_ptr<const IgnoreDir> node;
            for (auto it = chain.rbegin(); it != chain.rend(); ++it) node = load_rules(*it, node);
            parent_rules = node;
        }

        const std::string& display = cfg.start_.native();
        struct stat st {};
        if (cfg.start_fd_ >= 0) {
            // The handle is the start; the path only names it.
            if (start_fd < 0 || ::fstat(start_fd, &st) != 0)
                return WalkItem(
                    std::unexpected(error_for(display, 0, start_fd < 0 ? EBADF : errno)));
        } else if (::lstat(display.c_str(), &st) != 0) {
            // Nothing is pending and the stack is empty, so after an error on the start the next
            // call ends the walk.
            return WalkItem(std::unexpected(error_for(display, 0, errno)));
        }
        Entry e;
        e.path = cfg.start_;
        e.depth = 0;
        e.is_link = S_ISLNK(st.st_mode);
        if (e.is_link) {
            // The start is always followed.
            struct stat target {};
            if (::stat(display.c_str(), &target) != 0)
                return WalkItem(std::unexpected(error_for(display, 0, errno)));
            // Type and inode now describe the target, while is_link still says that the start was
            // a link.
            st = target;
        }
        e.type = type_of(st.st_mode);
        e.ino = st.st_ino;
        if (e.is_dir() && (!cfg.max_depth_ || *cfg.max_depth_ > 0)) {
            // The name stays empty because the start is opened by its handle or its display path,
            // not from a folder above.
            pending = Frame{nullptr, {}, display, start_abs, 0, nullptr, st.st_dev, st.st_ino};
        }
        return WalkItem(std::move(e));
    }

    std::optional<WalkItem> next() {
        if (!started) return first();
        for (;;) {
            if (pending) {
                if (auto err = open_pending()) return err;
            }
            if (stack.empty()) return std::nullopt;
            Frame& top = stack.back();
            // readdir returns null both at the end and on failure; only errno tells them apart, so
            // it is cleared before and saved before closedir can change it.
            errno = 0;
            dirent* d = ::readdir(top.dir);
            if (d == nullptr) {
                const int err = errno;
                // Copied because pop_back destroys the frame that top refers to.
                std::string path = top.display;
                const std::size_t depth = top.depth;
                ::closedir(top.dir);
                stack.pop_back();
                if (err != 0) return WalkItem(std::unexpected(error_for(path, depth, err)));
                continue;
            }
            const std::string_view name(d->d_name);
            if (name == "." || name == "..") continue;

            Entry e;
            e.path = join(top.display, name);
            e.depth = top.depth + 1;
            e.ino = d->d_ino;
            // Borrowed from the stack: a later next may close it, so the caller has to use it
            // before asking for another entry.
            e.dir_fd = ::dirfd(top.dir);
            switch (d->d_type) {
                case DT_DIR:
                    e.type = FileType::Dir;
                    break;
                case DT_REG:
                    e.type = FileType::File;
                    break;
                case DT_LNK:
                    e.type = FileType::Symlink;
                    break;
                // Some file systems do not report a type with the name, so it has to be looked up.
                case DT_UNKNOWN: {
                    struct stat st {};
                    if (::fstatat(::dirfd(top.dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                        return WalkItem(
                            std::unexpected(error_for(e.path.native(), e.depth, errno)));
                    }
                    e.type = type_of(st.st_mode);
                    break;
                }
                default:
                    e.type = FileType::Other;
                    break;
            }
            e.is_link = e.type == FileType::Symlink;
            struct stat target {};
            bool have_target = false;
            if (e.is_link && cfg.follow_links_) {
                // Done before skip, so that a link to a folder is matched against the rules as a
                // folder. A link whose target cannot be reached yields an error, and the walk goes
                // on with the next name.
                if (::fstatat(::dirfd(top.dir), d->d_name, &target, 0) != 0) {
                    return WalkItem(std::unexpected(error_for(e.path.native(), e.depth, errno)));
                }
                have_target = true;
                e.type = type_of(target.st_mode);
                e.ino = target.st_ino;
                if (e.is_dir()) {
                    // Only ancestors are on the stack. In /a/b a link to /a matches the frame of
                    // /a and is refused, whereas a link to a sibling folder is walked like any
                    // other.
                    for (const auto& f : stack) {
                        if (f.dev == target.st_dev && f.ino == target.st_ino) {
                            return WalkItem(std::unexpected(
                                WalkError{e.path, e.depth,
                                          "File system loop found: " + e.path.native() +
                                              " points to an ancestor " + f.display,
                                          ELOOP}));
                        }
                    }
                }
            }
            const std::string abs = join(top.abs, name);
            // A skipped folder never becomes pending, so nothing below it is read and no negated
            // rule can bring back a file inside it.
            if (skip(e, top.ig.get(), abs)) continue;
            if (e.is_dir() && (!cfg.max_depth_ || e.depth < *cfg.max_depth_)) {
                // Device and inode serve only loop detection, which only following links needs.
                dev_t dev = have_target ? target.st_dev : 0;
                ino_t ino = have_target ? target.st_ino : 0;
                // A real folder needs its numbers too, as a link further down may point back to
                // it. If the lookup fails they stay zero and the folder is walked all the same.
                if (cfg.follow_links_ && !have_target) {
                    struct stat own {};
                    if (::fstatat(::dirfd(top.dir), d->d_name, &own, AT_SYMLINK_NOFOLLOW) == 0) {
                        dev = own.st_dev;
                        ino = own.st_ino;
                    }
                }
                pending = Frame{
                    nullptr, std::string(name), e.path.native(), abs, e.depth, nullptr, dev, ino};
            }
            return WalkItem(std::move(e));
        }
    }
};

Walk::Walk(std::unique_ptr<State> state) : state_(std::move(state)) {}
Walk::Walk(Walk&&) noexcept = default;
Walk& Walk::operator=(Walk&&) noexcept = default;
// Defined here, where State is complete, as the unique_ptr needs the full type to delete it.
Walk::~Walk() = default;

// Once the walk has ended, further calls keep returning nullopt.
std::optional<WalkItem> Walk::next() {
    return state_->next();
}

// Works only straight after a folder was yielded, by dropping it before it is opened. After a file
// it does nothing and does not leave the folder being read; after the start it ends the walk.
void Walk::skip_current_dir() {
    state_->pending.reset();
}

// Can be called repeatedly; each walk gets its own copy of the settings and its own duplicate of
// the start handle.
Walk WalkBuilder::build() const {
    return Walk(std::make_unique<Walk::State>(*this));
}

}  // namespace kestrova::platform::walk
