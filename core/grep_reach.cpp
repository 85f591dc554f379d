#include "core/grep_reach.h"

#include "core/grep_syntax.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

namespace kestrova::core {

namespace {

constexpr std::uint64_t kUnbounded = std::numeric_limits<std::uint64_t>::max();
// A longer reach is taken as unbounded: no line held in memory comes near it, and sums and
// products below it cannot overflow.
constexpr std::uint64_t kFar = std::uint64_t{1} << 40;
// The most bytes one character takes in UTF-8.
constexpr std::uint64_t kWidest = 4;

std::uint64_t plus(std::uint64_t a, std::uint64_t b) {
    return a >= kFar || b >= kFar || a + b >= kFar ? kUnbounded : a + b;
}

std::uint64_t times(std::uint64_t a, std::uint64_t n) {
    if (a == 0 || n == 0) return 0;
    if (a >= kFar || n >= kFar || a > kFar / n) return kUnbounded;
    return a * n;
}

bool is_octal(char c) {
    return c >= '0' && c <= '7';
}

// Reads the pattern once, left to right, keeping for each open group the longest of its
// finished alternatives and the length of the one being read. Anything it does not know, it
// gives up on: the caller then takes the reach as unbounded, which is always safe.
class ReachParser {
  public:
    ReachParser(std::string_view pattern, bool ignore_case) : p_(pattern), fold_(ignore_case) {}

    std::optional<std::uint64_t> parse() {
        frames_.push_back({});
        while (i_ < p_.size()) {
            if (!step()) return std::nullopt;
        }
        if (frames_.size() != 1) return std::nullopt;
        const Frame& top = frames_.back();
        return std::max(top.best, top.cur);
    }

  private:
    struct Frame {
        std::uint64_t best = 0;  // the longest finished alternative
        std::uint64_t cur = 0;   // the alternative being read
        bool fold_before = false;
    };

    // One atom, group bracket, '|' or quantifier.
    bool step() {
        const auto c = static_cast<unsigned char>(p_[i_]);
        switch (c) {
            case '|': {
                Frame& f = frames_.back();
                f.best = std::max(f.best, f.cur);
                f.cur = 0;
                has_last_ = false;
                ++i_;
                return true;
            }
            case '(':
                return open_group();
            case ')':
                return close_group();
            case '*':
            case '+':
                ++i_;
                return repeat(kUnbounded);
            case '?':
                ++i_;
                return repeat(1);
            case '{': {
                if (const auto counted = counted_repeat(p_, i_)) {
                    i_ = counted->end;
                    return repeat(counted->max ? *counted->max : kUnbounded);
                }
                ++i_;  // not a repetition: a literal brace
                atom(1);
                return true;
            }
            case '[':
                return char_class();
            case '.':
                ++i_;
                atom(kWidest);
                return true;
            case '^':
            case '$':
                ++i_;
                atom(0);
                return true;
            case '\\':
                return escape();
            default:
                return literal();
        }
    }

    void atom(std::uint64_t width) {
        Frame& f = frames_.back();
        f.cur = plus(f.cur, width);
        last_ = width;
        has_last_ = true;
    }

    // The last atom or group repeated at most `most` times in all.
    bool repeat(std::uint64_t most) {
        if (!has_last_) return false;
        Frame& f = frames_.back();
        const std::uint64_t repeated =
            most == kUnbounded ? (last_ == 0 ? 0 : kUnbounded) : times(last_, most);
        if (f.cur != kUnbounded) f.cur = plus(f.cur - last_, repeated);
        last_ = repeated;
        if (i_ < p_.size() && p_[i_] == '?') ++i_;  // the lazy form
        return true;
    }

    bool open_group() {
        std::size_t j = i_ + 1;
        bool fold = fold_;
        if (j < p_.size() && p_[j] == '?') {
            ++j;
            if (j < p_.size() && p_[j] == 'P') {
                // (?P<name>...)
                if (j + 1 >= p_.size() || p_[j + 1] != '<') return false;
                const auto close = p_.find('>', j);
                if (close == std::string_view::npos) return false;
                j = close + 1;
            } else {
                // Flags, for the rest of the group around, or for a group of their own.
                bool negated = false;
                while (j < p_.size() && p_[j] != ':' && p_[j] != ')') {
                    const char f = p_[j++];
                    if (f == '-') {
                        negated = true;
                    } else if (f == 'i') {
                        fold = !negated;
                    } else if (f != 'm' && f != 's' && f != 'U') {
                        return false;
                    }
                }
                if (j >= p_.size()) return false;
                if (p_[j] == ')') {
                    fold_ = fold;
                    has_last_ = false;
                    i_ = j + 1;
                    return true;
                }
                ++j;  // past ':'
            }
        } else {
            j = i_ + 1;
        }
        frames_.push_back({0, 0, fold_});
        fold_ = fold;
        has_last_ = false;
        i_ = j;
        return true;
    }

    bool close_group() {
        if (frames_.size() < 2) return false;
        const Frame f = frames_.back();
        frames_.pop_back();
        fold_ = f.fold_before;
        ++i_;
        atom(std::max(f.best, f.cur));
        return true;
    }

    // One character of the pattern standing for itself (case partners included when folding).
    bool literal() {
        const auto c = static_cast<unsigned char>(p_[i_]);
        std::size_t len = 1;
        if (c >= 0x80) {
            if (c < 0xC2 || c > 0xF4) return false;
            len = c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
            if (i_ + len > p_.size()) return false;
        }
        i_ += len;
        // A letter's case partners may be longer than itself (k and the Kelvin sign).
        const bool letter = c >= 0x80 || is_ascii_letter(c);
        atom(fold_ && letter ? kWidest : len);
        return true;
    }

    bool escape() {
        if (i_ + 1 >= p_.size()) return false;
        const auto n = static_cast<unsigned char>(p_[i_ + 1]);
        i_ += 2;
        if (n >= 0x80) return false;
        if (!is_ascii_alnum(n)) {
            atom(1);  // escaped punctuation
            return true;
        }
        switch (escape_kind(n)) {
            case Escape::EmptyWidth:
                atom(0);
                return true;
            case Escape::Perl:
                // \w holds k and s, whose case partners are longer.
                atom(n == 'w' && fold_ ? kWidest : 1);
                return true;
            case Escape::Control:
            case Escape::AnyByte:
                atom(1);
                return true;
            case Escape::NegatedPerl:
                atom(kWidest);
                return true;
            case Escape::Property:
            case Escape::Hex:
                if (i_ < p_.size() && p_[i_] == '{') {
                    const auto close = p_.find('}', i_);
                    if (close == std::string_view::npos) return false;
                    i_ = close + 1;
                } else {
                    i_ += n == 'x' ? 2 : 1;  // \x41, \pL
                    if (i_ > p_.size()) return false;
                }
                atom(kWidest);
                return true;
            case Escape::Quote:
                return quoted();
            case Escape::Octal:
                // Up to three octal digits in all.
                for (int more = 0; more < 2 && i_ < p_.size() && is_octal(p_[i_]); ++more) ++i_;
                atom(kWidest);
                return true;
            case Escape::Unknown:
                break;
        }
        return false;
    }

    // The text after \Q up to \E (or the end), each character standing for itself.
    bool quoted() {
        auto end = p_.find("\\E", i_);
        if (end == std::string_view::npos) end = p_.size();
        const std::string_view saved = p_;
        p_ = p_.substr(0, end);
        bool ok = true;
        while (ok && i_ < p_.size()) ok = literal();
        p_ = saved;
        if (!ok) return false;
        i_ = std::min(end + 2, p_.size());
        return true;
    }

    // A bracketed class at i_: one character, a single byte when it names ASCII characters
    // only and case is kept.
    bool char_class() {
        std::size_t k = i_ + 1;
        bool ascii = !fold_;
        if (k < p_.size() && p_[k] == '^') {
            ascii = false;
            ++k;
        }
        if (k < p_.size() && p_[k] == ']') ++k;  // a ']' first is a member
        while (k < p_.size()) {
            const auto c = static_cast<unsigned char>(p_[k]);
            if (c == '\\') {
                if (k + 1 >= p_.size()) return false;
                const auto n = static_cast<unsigned char>(p_[k + 1]);
                if ((n == 'p' || n == 'P' || n == 'x') && k + 2 < p_.size() && p_[k + 2] == '{') {
                    const auto close = p_.find('}', k + 2);
                    if (close == std::string_view::npos) return false;
                    ascii = false;
                    k = close + 1;
                    continue;
                }
                const bool plain =
                    n < 0x80 && (!is_ascii_alnum(n) || escape_kind(n) == Escape::Perl ||
                                 escape_kind(n) == Escape::Control);
                if (!plain) ascii = false;
                k += 2;
                continue;
            }
            if (c == '[' && k + 1 < p_.size() && p_[k + 1] == ':') {
                const auto close = p_.find(":]", k + 2);
                if (close != std::string_view::npos) {
                    ascii = false;  // "[:^alpha:]" reaches beyond ASCII
                    k = close + 2;
                    continue;
                }
            }
            if (c == ']') {
                i_ = k + 1;
                atom(ascii ? 1 : kWidest);
                return true;
            }
            if (c >= 0x80) ascii = false;
            ++k;
        }
        return false;
    }

    std::string_view p_;
    bool fold_;
    std::size_t i_ = 0;
    std::vector<Frame> frames_;
    std::uint64_t last_ = 0;  // the width of the last atom or group, which a quantifier repeats
    bool has_last_ = false;
};

}  // namespace

std::optional<std::size_t> longest_match_bytes(std::string_view pattern, bool ignore_case) {
    auto reach = ReachParser(pattern, ignore_case).parse();
    if (!reach || *reach >= kFar) return std::nullopt;
    return static_cast<std::size_t>(*reach);
}

}  // namespace kestrova::core
