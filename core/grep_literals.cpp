#include "core/grep_literals.h"

#include <algorithm>
#include <cstring>

#include <re2/re2.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kestrova_core::grep {

namespace {

// More needles than this are left to the engine, which scans for all of them at once.
constexpr std::size_t kMaxNeedles = 8;

bool is_ascii_letter(unsigned char c) {
    return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
}

bool is_ascii_alnum(unsigned char c) {
    return is_ascii_letter(c) || (c >= '0' && c <= '9');
}

// How common a byte is in source code and prose, 0 (rare) to 255: the scan keys on the
// rarest bytes of a needle so that fewer places need a full comparison.
unsigned byte_commonness(unsigned char c) {
    static constexpr std::string_view kLowerByFrequency = "etaoinsrhldcumfpgwybvkxjqz";
    if (c >= 'a' && c <= 'z') {
        const auto rank = kLowerByFrequency.find(static_cast<char>(c));
        return 240 - static_cast<unsigned>(rank) * 5;
    }
    if (c >= 'A' && c <= 'Z') {
        const auto rank = kLowerByFrequency.find(static_cast<char>(c | 0x20));
        return 150 - static_cast<unsigned>(rank) * 3;
    }
    if (c >= '0' && c <= '9') return c <= '2' ? 170 : 140;
    switch (c) {
        case ' ':
            return 255;
        case '\n':
        case '\t':
            return 200;
        case '_':
        case '(':
        case ')':
        case ',':
        case '.':
            return 180;
        case ';':
        case '=':
        case '-':
        case '/':
        case '*':
        case ':':
        case '"':
            return 160;
        case '\'':
        case '{':
        case '}':
        case '[':
        case ']':
        case '<':
        case '>':
        case '#':
            return 130;
        case '&':
        case '+':
        case '|':
        case '!':
        case '\\':
            return 110;
        case '%':
        case '?':
        case '$':
        case '@':
        case '`':
            return 80;
        case '~':
        case '^':
            return 50;
        default:
            return c < 0x20 ? 10 : 40;
    }
}

// The pattern read as a sequence of atoms, each perhaps quantified, split at top-level '|'.
class LiteralParser {
  public:
    LiteralParser(std::string_view pattern, bool ignore_case) : p_(pattern), icase_(ignore_case) {}

    // False when the pattern holds something not understood, or a branch without a literal.
    bool parse(std::vector<Needle>& out) {
        // \Q...\E quotes everything up to \E, parentheses included: not worth understanding.
        if (p_.find("\\Q") != std::string_view::npos) return false;
        for (;;) {
            Needle best;
            if (!branch(best) || best.bytes.empty()) return false;
            if (std::find(out.begin(), out.end(), best) == out.end()) out.push_back(best);
            if (i_ >= p_.size()) break;
            ++i_;  // past '|'
        }
        return out.size() <= kMaxNeedles;
    }

  private:
    enum class Kind { Literal, Other };
    struct Atom {
        Kind kind = Kind::Other;
        std::string bytes;  // a literal's bytes, lower case when folded
    };

    static bool better(std::string_view a, std::string_view b) {
        if (a.size() != b.size()) return a.size() > b.size();
        auto commonness = [](std::string_view s) {
            unsigned sum = 0;
            for (const char c : s) sum += byte_commonness(static_cast<unsigned char>(c));
            return sum;
        };
        return commonness(a) < commonness(b);
    }

    // One alternative: the longest run of literals that every match of it holds in a row.
    bool branch(Needle& best) {
        std::string run;
        auto flush = [&] {
            if (!run.empty() && (best.bytes.empty() || better(run, best.bytes))) {
                best.bytes = run;
                best.fold = icase_ && std::any_of(run.begin(), run.end(), [](char c) {
                                return is_ascii_letter(static_cast<unsigned char>(c));
                            });
            }
            run.clear();
        };
        while (i_ < p_.size() && p_[i_] != '|') {
            Atom a;
            if (!atom(a)) return false;
            std::size_t min = 1;
            bool repeated = false;
            if (!quantifier(min, repeated)) return false;
            if (a.kind != Kind::Literal || min == 0) {
                flush();
                continue;
            }
            run += a.bytes;
            // A repeated character ends the run: what follows it need not come right after
            // its first copy.
            if (repeated) flush();
        }
        flush();
        return true;
    }

    bool literal_char(unsigned char c, Atom& a) const {
        if (c == '\n') {  // never matched within a line
            a.kind = Kind::Other;
            return true;
        }
        if (icase_ && is_ascii_letter(c)) {
            const char lower = static_cast<char>(c | 0x20);
            // Their case partners include characters beyond ASCII.
            if (lower == 'k' || lower == 's') {
                a.kind = Kind::Other;
                return true;
            }
            a.kind = Kind::Literal;
            a.bytes.assign(1, lower);
            return true;
        }
        a.kind = Kind::Literal;
        a.bytes.assign(1, static_cast<char>(c));
        return true;
    }

    bool atom(Atom& a) {
        const auto c = static_cast<unsigned char>(p_[i_]);
        switch (c) {
            case '(':
                return group(a);
            case '[':
                a.kind = Kind::Other;
                return skip_class();
            case '.':
            case '^':
            case '$':
                ++i_;
                a.kind = Kind::Other;
                return true;
            case ')':
            case '*':
            case '+':
            case '?':
            case '{':
                return false;
            case '\\':
                return escape(a);
            default:
                break;
        }
        if (c >= 0x80) {
            if (c < 0xC0) return false;
            const std::size_t len = c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
            if (i_ + len > p_.size()) return false;
            if (icase_) {
                a.kind = Kind::Other;
            } else {
                a.kind = Kind::Literal;
                a.bytes.assign(p_.substr(i_, len));
            }
            i_ += len;
            return true;
        }
        ++i_;
        return literal_char(c, a);
    }

    // Skips "{...}" starting at `at`; false when it is not closed.
    bool skip_braces(std::size_t at, std::size_t& after) const {
        const auto close = p_.find('}', at);
        if (close == std::string_view::npos) return false;
        after = close + 1;
        return true;
    }

    bool escape(Atom& a) {
        if (i_ + 1 >= p_.size()) return false;
        const auto n = static_cast<unsigned char>(p_[i_ + 1]);
        i_ += 2;
        if (n >= 0x80) return false;
        if (!is_ascii_alnum(n)) return literal_char(n, a);
        a.kind = Kind::Other;
        switch (n) {
            case 'd':
            case 'D':
            case 'w':
            case 'W':
            case 's':
            case 'S':
            case 'b':
            case 'B':
            case 'A':
            case 'z':
            case 'n':
            case 't':
            case 'r':
            case 'f':
            case 'v':
            case 'a':
                return true;
            case 'p':
            case 'P':
            case 'x':
                if (i_ < p_.size() && p_[i_] == '{') return skip_braces(i_, i_);
                // \pL names one letter; \x41 takes two digits.
                i_ += n == 'x' ? 2 : 1;
                return i_ <= p_.size();
            default:
                return false;
        }
    }

    // A bracketed class starting at i_.
    bool skip_class() {
        std::size_t k = i_ + 1;
        if (k < p_.size() && p_[k] == '^') ++k;
        if (k < p_.size() && p_[k] == ']') ++k;  // a ']' first is a member
        while (k < p_.size()) {
            const char c = p_[k];
            if (c == '\\') {
                if (k + 1 >= p_.size()) return false;
                const char n = p_[k + 1];
                if ((n == 'p' || n == 'P' || n == 'x') && k + 2 < p_.size() && p_[k + 2] == '{') {
                    if (!skip_braces(k + 2, k)) return false;
                    continue;
                }
                k += 2;
                continue;
            }
            if (c == '[' && k + 1 < p_.size() && p_[k + 1] == ':') {
                const auto close = p_.find(":]", k + 2);
                if (close != std::string_view::npos) {
                    k = close + 2;
                    continue;
                }
            }
            if (c == ']') {
                i_ = k + 1;
                return true;
            }
            ++k;
        }
        return false;
    }

    // A parenthesised group starting at i_, taken as a whole. Flags set for the rest of the
    // pattern, as in "(?i)", end the parse.
    bool group(Atom& a) {
        std::size_t j = i_ + 1;
        if (j < p_.size() && p_[j] == '?') {
            ++j;
            if (j >= p_.size()) return false;
            if (p_[j] != ':' && p_[j] != 'P' && p_[j] != '<') {
                while (j < p_.size() &&
                       (is_ascii_letter(static_cast<unsigned char>(p_[j])) || p_[j] == '-'))
                    ++j;
                if (j >= p_.size() || p_[j] != ':') return false;
            }
        }
        std::size_t depth = 0;
        std::size_t k = i_;
        while (k < p_.size()) {
            const char c = p_[k];
            if (c == '\\') {
                k += 2;
                continue;
            }
            if (c == '[') {
                const std::size_t saved = i_;
                i_ = k;
                if (!skip_class()) return false;
                k = i_;
                i_ = saved;
                continue;
            }
            if (c == '(') {
                ++depth;
            } else if (c == ')' && --depth == 0) {
                i_ = k + 1;
                a.kind = Kind::Other;
                return true;
            }
            ++k;
        }
        return false;
    }

    // A quantifier after an atom, if any: `min` copies at least, `repeated` when more than one
    // may follow. False for forms not understood.
    bool quantifier(std::size_t& min, bool& repeated) {
        min = 1;
        repeated = false;
        if (i_ >= p_.size()) return true;
        const char c = p_[i_];
        if (c == '*' || c == '?') {
            min = 0;
            ++i_;
        } else if (c == '+') {
            repeated = true;
            ++i_;
        } else if (c == '{') {
            std::size_t j = i_ + 1;
            auto digits = [&](std::size_t& value) {
                const std::size_t from = j;
                value = 0;
                while (j < p_.size() && p_[j] >= '0' && p_[j] <= '9' && j - from < 6)
                    value = value * 10 + static_cast<std::size_t>(p_[j++] - '0');
                return j > from;
            };
            std::size_t n = 0, m = 0;
            if (!digits(n)) return false;
            if (j < p_.size() && p_[j] == ',') {
                ++j;
                repeated = true;
                (void)digits(m);
            } else {
                repeated = n != 1;
            }
            if (j >= p_.size() || p_[j] != '}') return false;
            min = n;
            i_ = j + 1;
        } else {
            return true;
        }
        if (i_ < p_.size() && p_[i_] == '?') ++i_;  // the lazy form
        if (i_ < p_.size() && (p_[i_] == '*' || p_[i_] == '+' || p_[i_] == '?' || p_[i_] == '{'))
            return false;
        return true;
    }

    std::string_view p_;
    bool icase_;
    std::size_t i_ = 0;
};

}  // namespace

std::vector<Needle> required_literals(std::string_view pattern, bool ignore_case) {
    std::vector<Needle> out;
    LiteralParser parser(pattern, ignore_case);
    if (!parser.parse(out)) out.clear();
    return out;
}

// --- NeedleFinder -------------------------------------------------------------------

NeedleFinder::NeedleFinder(Needle needle) : needle_(std::move(needle)) {
    const std::string& b = needle_.bytes;
    auto score = [&](std::size_t i) { return byte_commonness(static_cast<unsigned char>(b[i])); };
    for (std::size_t i = 1; i < b.size(); ++i) {
        if (score(i) < score(off1_)) off1_ = i;
    }
    off2_ = off1_ == 0 && b.size() > 1 ? 1 : 0;
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (i != off1_ && score(i) < score(off2_)) off2_ = i;
    }
    b1_ = static_cast<unsigned char>(b[off1_]);
    b2_ = static_cast<unsigned char>(b[off2_]);
    fold1_ = needle_.fold && is_ascii_letter(b1_);
    fold2_ = needle_.fold && is_ascii_letter(b2_);
}

bool NeedleFinder::equal_at(const char* at) const {
    const std::string& b = needle_.bytes;
    if (!needle_.fold) return std::memcmp(at, b.data(), b.size()) == 0;
    for (std::size_t i = 0; i < b.size(); ++i) {
        auto c = static_cast<unsigned char>(at[i]);
        if (c >= 'A' && c <= 'Z') c |= 0x20;
        if (c != static_cast<unsigned char>(b[i])) return false;
    }
    return true;
}

const char* NeedleFinder::find(const char* begin, const char* end) const {
    const std::size_t n = needle_.bytes.size();
    if (n == 0 || begin >= end || static_cast<std::size_t>(end - begin) < n) return nullptr;
    const char* const last = end - n;  // the last place a needle can start
    const char* s = begin;
#if defined(__SSE2__)
    // Sixteen starting places at a time: both keyed bytes must be present before the needle is
    // compared. Setting bit 0x20 folds an ASCII letter to lower case (other bytes that land on
    // the same value are weeded out by the comparison).
    const __m128i want1 = _mm_set1_epi8(static_cast<char>(b1_));
    const __m128i want2 = _mm_set1_epi8(static_cast<char>(b2_));
    const __m128i fold1 = _mm_set1_epi8(fold1_ ? 0x20 : 0);
    const __m128i fold2 = _mm_set1_epi8(fold2_ ? 0x20 : 0);
    while (last - s >= 15) {
        const __m128i x1 =
            _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + off1_)), fold1);
        const __m128i x2 =
            _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + off2_)), fold2);
        auto mask = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(x1, want1), _mm_cmpeq_epi8(x2, want2))));
        while (mask != 0) {
            const char* at = s + __builtin_ctz(mask);
            if (equal_at(at)) return at;
            mask &= mask - 1;
        }
        s += 16;
    }
#endif
    for (; s <= last; ++s) {
        auto c1 = static_cast<unsigned char>(s[off1_]);
        if (fold1_) c1 |= 0x20;
        if (c1 == b1_ && equal_at(s)) return s;
    }
    return nullptr;
}

// --- Prefilter ------------------------------------------------------------------------

Prefilter::Prefilter(const std::vector<Needle>& needles) {
    for (const auto& n : needles) finders_.emplace_back(n);
    found_.assign(finders_.size(), nullptr);
    known_.assign(finders_.size(), false);
}

Prefilter Prefilter::for_pattern(const re2::RE2& pattern) {
    const auto& o = pattern.options();
    // Only patterns matched a line at a time, in the syntax the parse knows.
    if (!o.never_nl() || o.literal() || o.posix_syntax() ||
        o.encoding() != re2::RE2::Options::EncodingUTF8)
        return {};
    std::string_view p = pattern.pattern();
    if (!p.starts_with("(?m)")) return {};
    p.remove_prefix(4);
    return Prefilter(required_literals(p, !o.case_sensitive()));
}

void Prefilter::reset() {
    std::fill(known_.begin(), known_.end(), false);
}

const char* Prefilter::next(const char* from, const char* end) {
    const char* best = nullptr;
    for (std::size_t i = 0; i < finders_.size(); ++i) {
        if (!known_[i] || (found_[i] != nullptr && found_[i] < from)) {
            found_[i] = finders_[i].find(from, end);
            known_[i] = true;
        }
        if (found_[i] != nullptr && (best == nullptr || found_[i] < best)) best = found_[i];
    }
    return best;
}

// --- Counting lines -----------------------------------------------------------------

std::size_t count_line_feeds(const char* begin, const char* end) {
    std::size_t count = 0;
    const char* p = begin;
#if defined(__SSE2__)
    const __m128i nl = _mm_set1_epi8('\n');
    const __m128i zero = _mm_setzero_si128();
    while (end - p >= 16) {
        // Each byte lane counts up to 255 line feeds before the lanes are summed.
        __m128i lanes = zero;
        const std::size_t blocks =
            std::min<std::size_t>(static_cast<std::size_t>(end - p) / 16, 255);
        for (std::size_t k = 0; k < blocks; ++k, p += 16) {
            const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            lanes = _mm_sub_epi8(lanes, _mm_cmpeq_epi8(x, nl));
        }
        const __m128i sums = _mm_sad_epu8(lanes, zero);
        count += static_cast<std::size_t>(_mm_cvtsi128_si32(sums)) +
                 static_cast<std::size_t>(_mm_extract_epi16(sums, 4));
    }
#endif
    return count + static_cast<std::size_t>(std::count(p, end, '\n'));
}

}  // namespace kestrova_core::grep
