/*
 * Parses ignore-file lines into patterns, matches paths against them and finds the last pattern
 * that applies. Parsing turns the markers of a line into flags and settles a form, so that plain
 * names, suffixes and prefixes are compared directly and the recursive matcher runs only for the
 * others. The matcher class sorts pattern positions into two maps and a list, and a lookup goes
 * through them carrying the highest position found so far, because later lines win. Brace
 * expansion stands apart: it turns one glob into several and matches nothing itself.
 */
#include "platform/walk/glob.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace kestrova::platform::walk {

namespace {

// The two negative results let outer stars give up early. kAbortAll says the text or the pattern
// ran out, so trying a later start cannot help; kAbortToStarStar says a single star met '/', so
// only a star that crosses slashes may go on.
enum Result { kMatch = 0, kNoMatch = 1, kAbortAll = -1, kAbortToStarStar = -2 };

// Takes unsigned char because the cctype functions are undefined for negative values other than
// EOF. An unknown name matches no character, so it adds nothing to its class.
bool class_matches(std::string_view name, unsigned char c) {
    if (name == "alnum") return std::isalnum(c);
    if (name == "alpha") return std::isalpha(c);
    if (name == "blank") return c == ' ' || c == '\t';
    if (name == "cntrl") return std::iscntrl(c);
    if (name == "digit") return std::isdigit(c);
    if (name == "graph") return std::isgraph(c);
    if (name == "lower") return std::islower(c);
    if (name == "print") return std::isprint(c);
    if (name == "punct") return std::ispunct(c);
    if (name == "space") return std::isspace(c);
    if (name == "upper") return std::isupper(c);
    if (name == "xdigit") return std::isxdigit(c);
    return false;
}

// A port of the classic recursive matcher with its two abort results, which
// keep patterns with many stars from going exponential.
int dowild(const char* p, const char* pe, const char* t, const char* te, bool pathname) {
    const char* const pattern = p;
    for (; p < pe; ++t, ++p) {
        unsigned char p_ch = static_cast<unsigned char>(*p);
        // Only a star can match nothing. Reporting kAbortAll instead of kNoMatch stops outer stars
        // from trying even shorter rests of the text.
        if (t >= te && p_ch != '*') return kAbortAll;
        const unsigned char t_ch = t < te ? static_cast<unsigned char>(*t) : 0;
        switch (p_ch) {
            case '\\':
                ++p;
                if (p >= pe) return kNoMatch;
                p_ch = static_cast<unsigned char>(*p);
                [[fallthrough]];
            default:
                if (t_ch != p_ch) return kNoMatch;
                continue;
            case '?':
                if (pathname && t_ch == '/') return kNoMatch;
                continue;
            case '*': {
                bool match_slash;
                if (p + 1 < pe && p[1] == '*') {
                    const char* prev_p = p - 1;
                    ++p;
                    while (p + 1 < pe && p[1] == '*') ++p;
                    // p points at the last '*'.
                    const char* next = p + 1;
                    // Only a "**" that fills a whole component crosses slashes; in "foo**bar" it
                    // acts as a single star when pathname is set.
                    if ((prev_p < pattern || *prev_p == '/') &&
                        (next >= pe || *next == '/' ||
                         (next[0] == '\\' && next + 1 < pe && next[1] == '/'))) {
                        // "**/" may match no folder at all: "a/**/b" matches "a/b".
                        if (next < pe && *next == '/' &&
                            dowild(next + 1, pe, t, te, pathname) == kMatch)
                            return kMatch;
                        match_slash = true;
                    } else {
                        match_slash = !pathname;
                    }
                } else {
                    match_slash = !pathname;
                }
                ++p;  // past the star(s)
                if (p >= pe) {
                    // A trailing "**" matches everything; a trailing '*' only without '/'.
                    if (!match_slash &&
                        std::memchr(t, '/', static_cast<std::size_t>(te - t)) != nullptr)
                        return kNoMatch;
                    return kMatch;
                }
                if (!match_slash && *p == '/') {
                    // One star then a slash: the star takes the rest of this component.
                    const void* slash = std::memchr(t, '/', static_cast<std::size_t>(te - t));
                    if (slash == nullptr) return kNoMatch;
                    t = static_cast<const char*>(slash);
                    // The loop's increments consume the slash in both.
                    continue;
                }
                for (;;) {
                    if (t >= te) break;
                    const unsigned char c = static_cast<unsigned char>(*t);
                    const int matched = dowild(p, pe, t, te, pathname);
                    if (matched != kNoMatch) {
                        // A match or kAbortAll goes straight up. kAbortToStarStar goes up as well
                        // from a star bound to one component, while a slash-crossing star takes it
                        // as a plain failure and moves on.
                        if (!match_slash || matched != kAbortToStarStar) return matched;
                    } else if (!match_slash && c == '/') {
                        return kAbortToStarStar;
                    }
                    ++t;
                }
                // The rest of the pattern is not empty and does not start with a star, so it
                // cannot match an empty text.
                return kAbortAll;
            }
            case '[': {
                ++p;
                if (p >= pe) return kAbortAll;
                p_ch = static_cast<unsigned char>(*p);
                if (p_ch == '^') p_ch = '!';
                const bool negated = p_ch == '!';
                if (negated) {
                    ++p;
                    if (p >= pe) return kAbortAll;
                    p_ch = static_cast<unsigned char>(*p);
                }
                // Zero means that no range can start here: at the opening, after a finished range
                // and after a named class. In "[a-c-e]" the second '-' is therefore an ordinary
                // member.
                unsigned char prev_ch = 0;
                bool matched = false;
                // The body runs before ']' is looked for, so a first ']' is a member: "[]-]" holds
                // ']' and '-'.
                do {
                    if (p >= pe) return kAbortAll;
                    p_ch = static_cast<unsigned char>(*p);
                    if (p_ch == '\\') {
                        ++p;
                        if (p >= pe) return kAbortAll;
                        p_ch = static_cast<unsigned char>(*p);
                        if (t_ch == p_ch) matched = true;
                    } else if (p_ch == '-' && prev_ch && p + 1 < pe && p[1] != ']') {
                        ++p;
                        p_ch = static_cast<unsigned char>(*p);
                        if (p_ch == '\\') {
                            ++p;
                            if (p >= pe) return kAbortAll;
                            p_ch = static_cast<unsigned char>(*p);
                        }
                        if (t_ch <= p_ch && t_ch >= prev_ch) matched = true;
                        p_ch = 0;  // a range cannot start another range
                    } else if (p_ch == '[' && p + 1 < pe && p[1] == ':') {
                        const char* s = p + 2;
                        const char* e = s;
                        while (e < pe && *e != ']') ++e;
                        if (e >= pe) return kAbortAll;
                        // With "[:]" the colon before e is the opening one; the first test keeps
                        // it from closing the name and giving it a length of -1.
                        if (e - s == 0 || e[-1] != ':') {
                            // Not a class name after all: a plain '['.
                            if (t_ch == '[') matched = true;
                        } else {
                            if (class_matches(
                                    std::string_view(s, static_cast<std::size_t>(e - 1 - s)), t_ch))
                                matched = true;
                            p = e;
                            p_ch = 0;
                        }
                    } else if (t_ch == p_ch) {
                        matched = true;
                    }
                    prev_ch = p_ch;
                    ++p;
                } while (p < pe && *p != ']');
                if (p >= pe) return kAbortAll;
                // A negated class also refuses '/' under pathname, so "[!a]" cannot step into
                // another component.
                if (matched == negated || (pathname && t_ch == '/')) return kNoMatch;
                continue;
            }
        }
    }
    // kNoMatch, not an abort: an outer star may still grow and leave less text over.
    return t < te ? kNoMatch : kMatch;
}

// A backslash counts, because "\#lit" has to match "#lit" and a direct comparison would keep the
// escape.
bool has_wildcard(std::string_view s) {
    return s.find_first_of("*?[\\") != std::string_view::npos;
}

}  // namespace

bool wildmatch(std::string_view pattern, std::string_view text, bool pathname) {
    return dowild(pattern.data(), pattern.data() + pattern.size(), text.data(),
                  text.data() + text.size(), pathname) == kMatch;
}

namespace {

IgnorePattern::Form form_of(const IgnorePattern& p) {
    using Form = IgnorePattern::Form;
    if (!has_wildcard(p.pattern)) return Form::Literal;
    // A component name never holds '/', so a star in an unanchored pattern cannot meet one.
    if (p.anchored) return Form::Glob;
    // Not empty here, since an empty pattern has no wildcard and left as Literal. "*.log" becomes
    // Suffix, "out*" Prefix, and "*" alone a Suffix with nothing after the star, which fits every
    // name.
    const std::string_view s = p.pattern;
    if (s.front() == '*' && !has_wildcard(s.substr(1))) return Form::Suffix;
    if (s.back() == '*' && !has_wildcard(s.substr(0, s.size() - 1))) return Form::Prefix;
    return Form::Glob;
}

// The longest run of characters that a glob matches only by themselves, one after another:
// not in a class, not a wildcard, no '/' (which "**/" may stand in for with nothing).
// Escaped characters count as themselves. Class syntax follows dowild's.
std::string longest_plain_run(std::string_view p) {
    std::string best, run;
    auto end_run = [&] {
        if (run.size() > best.size()) best = run;
        run.clear();
    };
    std::size_t i = 0;
    while (i < p.size()) {
        const char c = p[i];
        if (c == '\\') {
            if (i + 1 >= p.size()) return {};
            if (p[i + 1] == '/') {
                // A shorter run filters less but not wrongly, so cutting at an escaped slash costs
                // only speed.
                end_run();
            } else {
                run += p[i + 1];
            }
            i += 2;
        } else if (c == '*' || c == '?' || c == '/') {
            end_run();
            ++i;
        } else if (c == '[') {
            end_run();
            ++i;
            if (i < p.size() && (p[i] == '!' || p[i] == '^')) ++i;
            // The first character always belongs to the class, even ']'.
            bool first = true;
            while (i < p.size() && (first || p[i] != ']')) {
                first = false;
                if (p[i] == '\\') {
                    i += 2;
                } else if (p[i] == '[' && i + 1 < p.size() && p[i + 1] == ':') {
                    const auto close = p.find(']', i + 2);
                    if (close == std::string_view::npos) return {};
                    i = close + 1;
                } else {
                    ++i;
                }
            }
            if (i >= p.size()) return {};  // unclosed: the glob matches nothing anyway
            ++i;                           // past ']'
        } else {
            run += c;
            ++i;
        }
    }
    end_run();
    return best;
}

}  // namespace

bool IgnorePattern::matches(std::string_view rel, std::string_view name, bool is_dir) const {
    if (dir_only && !is_dir) return false;
    const std::string_view s = pattern;
    // A pattern built by hand may still be Unknown; its form is then worked out on each call
    // without being stored.
    switch (form == Form::Unknown ? form_of(*this) : form) {
        case Form::Literal:
            return (anchored ? rel : name) == s;
        case Form::Suffix:
            return name.ends_with(s.substr(1));
        case Form::Prefix:
            return name.starts_with(s.substr(0, s.size() - 1));
        case Form::Glob:
        case Form::Unknown:
            break;
    }
    return anchored ? wildmatch(s, rel, true) : wildmatch(s, name, false);
}

IgnoreMatcher::IgnoreMatcher(std::vector<IgnorePattern> patterns) : patterns_(std::move(patterns)) {
    // Below this many patterns trying each is as quick as looking them up.
    constexpr std::size_t kIndexFrom = 8;
    const bool index = patterns_.size() >= kIndexFrom;
    // Runs from the last pattern to the first, so the lists in both maps hold the latest position
    // first.
    for (std::size_t i = patterns_.size(); i-- > 0;) {
        IgnorePattern& p = patterns_[i];
        if (p.form == IgnorePattern::Form::Unknown) p.form = form_of(p);
        const auto at = static_cast<std::uint32_t>(i);
        // The key is compared with the last component alone, so an anchored literal, which needs
        // the whole path, goes to rest_.
        if (index && !p.anchored && p.form == IgnorePattern::Form::Literal) {
            by_name_[p.pattern].push_back(at);
            continue;
        }
        if (index && p.form == IgnorePattern::Form::Suffix) {
            // For "*.tar.gz" the last dot is at 5 and the key is "gz". A name ending in that
            // suffix has the same text after its own last dot, so the lookup cannot miss it.
            const auto dot = p.pattern.rfind('.');
            if (dot != std::string::npos && dot > 0) {
                by_extension_[p.pattern.substr(dot + 1)].push_back(at);
                continue;
            }
        }
        rest_.push_back({at, p.form == IgnorePattern::Form::Glob ? longest_plain_run(p.pattern)
                                                                 : std::string()});
    }
    // Filled back to front, so this restores file order.
    std::reverse(rest_.begin(), rest_.end());
}

const IgnorePattern* IgnoreMatcher::last_match(std::string_view rel, std::string_view name,
                                               bool is_dir) const {
    std::int64_t best = -1;
    if (!by_name_.empty()) {
        if (auto it = by_name_.find(name); it != by_name_.end()) {
            for (const std::uint32_t i : it->second) {
                // The key already equals the name, so only the folder rule remains. Positions
                // descend, so the first that passes is the highest here.
                if (!patterns_[i].dir_only || is_dir) {
                    best = i;
                    break;
                }
            }
        }
    }
    if (!by_extension_.empty()) {
        if (const auto dot = name.rfind('.'); dot != std::string_view::npos) {
            if (auto it = by_extension_.find(name.substr(dot + 1)); it != by_extension_.end()) {
                for (const std::uint32_t i : it->second) {
                    // The rest of this list lies even earlier in the file and cannot beat best.
                    if (static_cast<std::int64_t>(i) <= best) break;
                    // Needed because the key covers only the last extension: "tar.gz" also finds
                    // "*.tar.gz" here, but lacks its leading dot.
                    if (patterns_[i].matches(rel, name, is_dir)) {
                        best = i;
                        break;
                    }
                }
            }
        }
    }
    for (auto it = rest_.rbegin(); it != rest_.rend() && static_cast<std::int64_t>(it->at) > best;
         ++it) {
        const IgnorePattern& p = patterns_[it->at];
        // Looks in the same text that matches will use; a path without the run cannot match, so
        // the glob is not run.
        if (!it->holds.empty() &&
            (p.anchored ? rel : name).find(it->holds) == std::string_view::npos)
            continue;
        if (p.matches(rel, name, is_dir)) {
            best = it->at;
            break;
        }
    }
    // Points into patterns_, so it lasts no longer than the matcher.
    return best < 0 ? nullptr : &patterns_[static_cast<std::size_t>(best)];
}

bool parse_ignore_line(std::string_view line, IgnorePattern& out) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.original = std::string(line);
    if (line.empty() || line.front() == '#') return false;
    // Trailing spaces go unless the last one is escaped.
    while (line.ends_with(' ')) {
        std::size_t backslashes = 0;
        for (std::size_t i = line.size() - 1; i > 0 && line[i - 1] == '\\'; --i) ++backslashes;
        if (backslashes % 2 == 1) break;
        line.remove_suffix(1);
    }
    // The fields are filled step by step, so after a false return they may hold part of a line:
    // "!" leaves negated set.
    out.negated = false;
    if (line.starts_with('!')) {
        out.negated = true;
        line.remove_prefix(1);
    }
    if (line.empty()) return false;
    out.dir_only = false;
    if (line.ends_with('/')) {
        out.dir_only = true;
        line.remove_suffix(1);
        if (line.empty()) return false;
    }
    // Tested after the trailing '/' is gone and before the leading one goes, so "build/" stays
    // unanchored and "/root.txt" is anchored.
    out.anchored = line.find('/') != std::string_view::npos;
    if (line.starts_with('/')) line.remove_prefix(1);
    out.pattern = std::string(line);
    out.form = form_of(out);
    return true;
}

std::vector<IgnorePattern> parse_ignore_text(std::string_view text) {
    // Left in, the mark would become part of the first pattern.
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    std::vector<IgnorePattern> out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        IgnorePattern pat;
        if (parse_ignore_line(text.substr(start, end - start), pat)) out.push_back(std::move(pat));
        start = end + 1;
    }
    return out;
}

// Expands the first group here and the text after it by recursion, so the result count is the
// product of the group sizes. "{a,b}/{c,d}" has body "a,b" and tails "/c" and "/d", giving a/c,
// a/d, b/c, b/d.
std::expected<std::vector<std::string>, std::string> expand_braces(std::string_view glob) {
    // Find the first top-level brace group, outside classes and escapes.
    std::size_t open = std::string_view::npos;
    bool in_class = false;
    for (std::size_t i = 0; i < glob.size(); ++i) {
        const char c = glob[i];
        if (c == '\\') {
            // Steps over the escaped character; the backslash stays in the result, so the matcher
            // still sees the escape.
            ++i;
            continue;
        }
        if (in_class) {
            if (c == ']') in_class = false;
            continue;
        }
        if (c == '[') {
            in_class = true;
            // A ']' right after '[' or '[!' belongs to the class.
            if (i + 1 < glob.size() && (glob[i + 1] == '!' || glob[i + 1] == '^')) ++i;
            if (i + 1 < glob.size() && glob[i + 1] == ']') ++i;
            continue;
        }
        if (c == '{') {
            if (open != std::string_view::npos)
                return std::unexpected("nested alternates are not supported: " + std::string(glob));
            open = i;
        } else if (c == '}') {
            if (open == std::string_view::npos) continue;  // a stray '}' is an ordinary character
            std::vector<std::string> out;
            const std::string_view head = glob.substr(0, open);
            const std::string_view body = glob.substr(open + 1, i - open - 1);
            auto tails = expand_braces(glob.substr(i + 1));
            if (!tails) return tails;
            std::size_t s = 0;
            for (;;) {
                std::size_t comma = s;
                while (comma < body.size() && body[comma] != ',')
                    comma += body[comma] == '\\' ? 2 : 1;
                const std::string_view alt = body.substr(s, std::min(comma, body.size()) - s);
                for (const auto& tail : *tails)
                    out.push_back(std::string(head) + std::string(alt) + tail);
                // Tested after the push, so "{}" gives one empty alternative and "{a,}" ends with
                // one.
                if (comma >= body.size()) break;
                s = comma + 1;
            }
            return out;
        }
    }
    if (in_class) return std::unexpected("unclosed character class: " + std::string(glob));
    if (open != std::string_view::npos)
        return std::unexpected("unclosed alternate group: " + std::string(glob));
    return std::vector<std::string>{std::string(glob)};
}

}  // namespace kestrova::platform::walk
