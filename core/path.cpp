#include "core/path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <string>
#include <vector>

#include "platform/text.h"
#include "platform/walk/clean_path.h"

namespace kestrova::core {

namespace {

std::vector<std::string_view> split_slash(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (start <= s.size()) {
        const std::size_t end = s.find('/', start);
        if (end == std::string_view::npos) {
            out.push_back(s.substr(start));
            break;
        }
        out.push_back(s.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// After "R/" in P, or none.
std::optional<std::string_view> strip_root(std::string_view p, std::string_view r) {
    if (p == r) return std::string_view{};
    if (p.size() > r.size() && p.starts_with(r) && p[r.size()] == '/')
        return p.substr(r.size() + 1);
    return std::nullopt;
}

}  // namespace

std::string normalize_db_path(const std::filesystem::path& path) {
    std::string text = platform::walk::plain_str(platform::text::lossy(path.native()));
    for (char& c : text) {
        if (c == '\\') c = '/';
    }
    return text;
}

std::string relative_path(const std::filesystem::path& path, const std::filesystem::path& root) {
    const std::string p = normalize_db_path(path);
    const std::string r = normalize_db_path(root);
    std::string_view rest = p;
    if (strip_root(p, r)) {
        // Keep the '/' that follows the root; it is removed with the other leading ones.
        rest = std::string_view(p).substr(r.size());
    }
    while (rest.starts_with('/')) rest.remove_prefix(1);
    return std::string(rest);
}

std::optional<std::string> try_relative_path(const std::filesystem::path& path,
                                             const std::filesystem::path& root) {
    const std::string p = normalize_db_path(path);
    const std::string r = normalize_db_path(root);
    if (auto after = strip_root(p, r)) return std::string(*after);
    return std::nullopt;
}

std::optional<std::filesystem::path> resolve_within_root(const std::filesystem::path& root,
                                                         const std::filesystem::path& path) {
    const std::string p = normalize_db_path(path);
    const std::string r = normalize_db_path(root);
    std::string_view remainder = p;
    if (p.starts_with('/')) {
        auto after = strip_root(p, r);
        if (!after) return std::nullopt;
        remainder = *after;
    }
    std::vector<std::string_view> kept;
    for (std::string_view seg : split_slash(remainder)) {
        if (seg.empty() || seg == ".") continue;
        if (seg == "..") {
            if (kept.empty()) return std::nullopt;
            kept.pop_back();
            continue;
        }
        kept.push_back(seg);
    }
    if (kept.empty()) return root;
    std::string joined;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (i) joined += '/';
        joined += kept[i];
    }
    return root / joined;
}

bool looks_like_file_path(std::string_view text) {
    if (text.empty()) return false;
    if (text.starts_with("http://") || text.starts_with("https://")) return false;
    if (text.starts_with("//") || text.starts_with('#')) return false;
    if (text.find(' ') != std::string_view::npos) return false;
    if (text.find('/') != std::string_view::npos) return true;
    const std::size_t dot = text.rfind('.');
    return dot != std::string_view::npos && dot != 0 && dot != text.size() - 1;
}

std::string normalize_relative_path(std::string_view text) {
    std::vector<std::string_view> kept;
    for (std::string_view seg : split_slash(text)) {
        if (seg.empty() || seg == ".") continue;
        if (seg == "..") {
            if (!kept.empty()) kept.pop_back();
            continue;
        }
        kept.push_back(seg);
    }
    std::string out;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (i) out += '/';
        out += kept[i];
    }
    return out;
}

bool contains_nul(std::string_view text) {
    return text.find('\0') != std::string_view::npos;
}

std::optional<std::filesystem::path> real_location(const std::filesystem::path& path) {
    // Same bound on nested links as the kernel's path walk.
    constexpr int kMaxLinks = 40;
    std::string start = path.native();
    if (contains_nul(start)) return std::nullopt;
    if (!start.starts_with('/')) {
        std::error_code ec;
        auto cwd = std::filesystem::current_path(ec);
        if (ec) return std::nullopt;
        start = cwd.native() + "/" + start;
    }

    std::deque<std::string> todo;
    for (std::string_view seg : split_slash(start)) todo.emplace_back(seg);

    std::vector<std::string> done;  // real components so far
    auto current = [&] {
        std::string s;
        for (const auto& c : done) s += "/" + c;
        return s.empty() ? std::string("/") : s;
    };
    int links = 0;
    bool missing = false;  // a component did not exist: the rest is text only
    while (!todo.empty()) {
        std::string seg = std::move(todo.front());
        todo.pop_front();
        if (seg.empty() || seg == ".") continue;
        if (seg == "..") {
            if (!done.empty()) done.pop_back();
            continue;
        }
        if (missing) {
            done.push_back(std::move(seg));
            continue;
        }
        std::string candidate = current();
        if (candidate != "/") candidate += '/';
        candidate += seg;
        struct stat st {};
        if (::lstat(candidate.c_str(), &st) != 0) {
            // Missing, or not reachable by us: nothing below it can be a link we
            // would follow, so the rest is plain text.
            missing = true;
            done.push_back(std::move(seg));
            continue;
        }
        if (!S_ISLNK(st.st_mode)) {
            done.push_back(std::move(seg));
            continue;
        }
        if (++links > kMaxLinks) return std::nullopt;
        std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
        for (;;) {
            const ssize_t n = ::readlink(candidate.c_str(), target.data(), target.size());
            if (n < 0) return std::nullopt;
            if (static_cast<std::size_t>(n) < target.size()) {
                target.resize(static_cast<std::size_t>(n));
                break;
            }
            target.resize(target.size() * 2);
        }
        if (target.empty()) return std::nullopt;
        if (target.starts_with('/')) done.clear();
        auto parts = split_slash(target);
        for (auto it = parts.rbegin(); it != parts.rend(); ++it) todo.emplace_front(*it);
    }
    return std::filesystem::path(current());
}

bool is_within(const std::filesystem::path& root, const std::filesystem::path& path) {
    auto r = root.begin();
    auto p = path.begin();
    for (; r != root.end(); ++r) {
        if (r->empty()) continue;  // a trailing '/' gives an empty last element
        if (p == path.end()) return false;
        while (p != path.end() && p->empty()) ++p;
        if (p == path.end() || *p != *r) return false;
        ++p;
    }
    return true;
}

bool is_confined(const std::filesystem::path& root, const std::filesystem::path& path,
                 LinkUse use) {
    if (contains_nul(root.native()) || contains_nul(path.native())) return false;
    const auto real_root = real_location(root);
    if (!real_root) return false;
    std::optional<std::filesystem::path> real;
    if (use == LinkUse::ActOnLink) {
        // The link itself is the object: its folder must be inside, and the name
        // must not step out of that folder.
        const std::string folded = normalize_relative_path(path.native());
        std::filesystem::path lexical = path.native().starts_with('/') ? "/" + folded : folded;
        const auto name = lexical.filename();
        if (name.empty()) {
            real = real_location(lexical);
        } else {
            auto parent = real_location(lexical.parent_path());
            if (parent) real = *parent / name;
        }
    } else {
        real = real_location(path);
    }
    return real && is_within(*real_root, *real);
}

std::optional<std::filesystem::path> resolve_confined(const std::filesystem::path& root,
                                                      std::string_view path, LinkUse use) {
    if (contains_nul(path) || contains_nul(root.native())) return std::nullopt;
    auto lexical = resolve_within_root(root, std::filesystem::path(std::string(path)));
    if (!lexical) return std::nullopt;
    if (!is_confined(root, *lexical, use)) return std::nullopt;
    return lexical;
}

}  // namespace kestrova::core
