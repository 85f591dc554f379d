#include "core/grep_literals.h"

#include <algorithm>
#include <cstring>

#include <re2/re2.h>

#include "core/grep_syntax.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#define KESTROVA_GREP_AVX2 1
#endif

namespace kestrova::core {

namespace {

// More needles than this are left to the engine, which scans for all of them at once.
constexpr std::size_t kMaxNeedles = 8;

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

    // The literal characters that begin every match: the pattern is one alternative whose first
    // atoms, after any that match no text (^, $, \b, \B, \A, \z), are literal characters, each
    // exactly once but perhaps the last. False when there are none or the pattern is not one
    // alternative understood to its end.
    bool leading(Needle& out) {
        if (p_.find("\\Q") != std::string_view::npos) return false;
        std::string run;
        bool open = true;  // the run may still grow
        while (i_ < p_.size() && p_[i_] != '|') {
            const std::size_t at = i_;
            Atom a;
            if (!atom(a)) return false;
            std::size_t min = 1;
            bool repeated = false;
            if (!quantifier(min, repeated)) return false;
            if (!open) continue;
            const bool empty_width =
                p_[at] == '^' || p_[at] == '$' ||
                (p_[at] == '\\' && at + 1 < p_.size() &&
                 escape_kind(static_cast<unsigned char>(p_[at + 1])) == Escape::EmptyWidth);
            if (run.empty() && empty_width) continue;
            if (a.kind != Kind::Literal || min == 0) {
                open = false;
                continue;
            }
            run += a.bytes;
            // What follows a repeated character need not come right after its first copy.
            if (repeated) open = false;
        }
        if (i_ < p_.size() || run.empty()) return false;
        out.bytes = run;
        out.fold = icase_ && std::any_of(run.begin(), run.end(), [](char c) {
                       return is_ascii_letter(static_cast<unsigned char>(c));
                   });
        return true;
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
        switch (escape_kind(n)) {
            case Escape::EmptyWidth:
            case Escape::Perl:
            case Escape::NegatedPerl:
            case Escape::Control:
                return true;
            case Escape::Property:
            case Escape::Hex:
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
            const auto counted = counted_repeat(p_, i_);
            if (!counted) return false;
            min = counted->min;
            repeated = counted->max != std::optional<std::size_t>(1) || counted->min != 1;
            i_ = counted->end;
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

std::optional<Needle> leading_literal(std::string_view pattern, bool ignore_case) {
    Needle out;
    LiteralParser parser(pattern, ignore_case);
    if (!parser.leading(out)) return std::nullopt;
    return out;
}

#if defined(KESTROVA_GREP_AVX2)
namespace {

// Whether this processor has the 32-byte vector instructions; the scans below use them when
// it does and the 16-byte ones every x86-64 processor has otherwise.
bool has_avx2() {
    static const bool yes = __builtin_cpu_supports("avx2") != 0;
    return yes;
}

// The first starting place in [s, last] where both keyed bytes are present, looked at thirty-two
// places at a time; nullptr when there is none among the places looked at, and `s` is then left
// where fewer than thirty-two remain. Nothing is called inside the loop, so its vectors stay in
// registers.
__attribute__((target("avx2"))) const char* scan_pairs_avx2(const char*& s, const char* last,
                                                            std::size_t off1, std::size_t off2,
                                                            unsigned char b1, unsigned char b2,
                                                            bool f1, bool f2) {
    const __m256i want1 = _mm256_set1_epi8(static_cast<char>(b1));
    const __m256i want2 = _mm256_set1_epi8(static_cast<char>(b2));
    const __m256i fold1 = _mm256_set1_epi8(f1 ? 0x20 : 0);
    const __m256i fold2 = _mm256_set1_epi8(f2 ? 0x20 : 0);
    while (last - s >= 31) {
        const __m256i x1 =
            _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + off1)), fold1);
        const __m256i x2 =
            _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + off2)), fold2);
        const auto mask = static_cast<unsigned>(_mm256_movemask_epi8(
            _mm256_and_si256(_mm256_cmpeq_epi8(x1, want1), _mm256_cmpeq_epi8(x2, want2))));
        if (mask != 0) return s + __builtin_ctz(mask);
        s += 32;
    }
    return nullptr;
}

// The sum of the thirty-two byte lanes of `lanes`.
__attribute__((target("avx2"))) std::size_t lane_sum(__m256i lanes) {
    const __m256i sums = _mm256_sad_epu8(lanes, _mm256_setzero_si256());
    return static_cast<std::size_t>(_mm256_extract_epi64(sums, 0)) +
           static_cast<std::size_t>(_mm256_extract_epi64(sums, 1)) +
           static_cast<std::size_t>(_mm256_extract_epi64(sums, 2)) +
           static_cast<std::size_t>(_mm256_extract_epi64(sums, 3));
}

// Line feeds in [p, end) counted 32 bytes at a time; `p` is left where fewer than 32 remain.
__attribute__((target("avx2"))) std::size_t count_line_feeds_avx2(const char*& p, const char* end) {
    std::size_t count = 0;
    const __m256i nl = _mm256_set1_epi8('\n');
    const __m256i zero = _mm256_setzero_si256();
    while (end - p >= 32) {
        // Each byte lane counts up to 255 line feeds before the lanes are summed.
        __m256i lanes = zero;
        const std::size_t blocks =
            std::min<std::size_t>(static_cast<std::size_t>(end - p) / 32, 255);
        for (std::size_t k = 0; k < blocks; ++k, p += 32) {
            const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
            lanes = _mm256_sub_epi8(lanes, _mm256_cmpeq_epi8(x, nl));
        }
        count += lane_sum(lanes);
    }
    return count;
}

// look_at_bytes, sixty-four bytes a step while at least that many remain.
__attribute__((target("avx2"))) void look_at_bytes_avx2(const char*& p, const char* end,
                                                        TextBytes& seen) {
    const __m256i nl = _mm256_set1_epi8('\n');
    const __m256i cr = _mm256_set1_epi8('\r');
    const __m256i zero = _mm256_setzero_si256();
    __m256i high = zero;
    __m256i crs = zero;
    std::size_t count = 0;
    while (end - p >= 64) {
        // Each byte lane of either half counts up to 255 line feeds before the lanes are
        // summed; two counts, so that neither waits on the other's last step.
        __m256i lanes_a = zero;
        __m256i lanes_b = zero;
        const std::size_t steps =
            std::min<std::size_t>(static_cast<std::size_t>(end - p) / 64, 255);
        for (std::size_t k = 0; k < steps; ++k, p += 64) {
            const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
            const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
            high = _mm256_or_si256(high, _mm256_or_si256(a, b));
            lanes_a = _mm256_sub_epi8(lanes_a, _mm256_cmpeq_epi8(a, nl));
            lanes_b = _mm256_sub_epi8(lanes_b, _mm256_cmpeq_epi8(b, nl));
            crs = _mm256_or_si256(
                crs, _mm256_or_si256(_mm256_cmpeq_epi8(a, cr), _mm256_cmpeq_epi8(b, cr)));
        }
        count += lane_sum(lanes_a) + lane_sum(lanes_b);
    }
    seen.line_feeds += count;
    seen.ascii = seen.ascii && _mm256_movemask_epi8(high) == 0;
    seen.carriage_return = seen.carriage_return || _mm256_testz_si256(crs, crs) == 0;
}

}  // namespace
#endif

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
#if defined(KESTROVA_GREP_AVX2)
    if (has_avx2()) {
        while (const char* at = scan_pairs_avx2(s, last, off1_, off2_, b1_, b2_, fold1_, fold2_)) {
            if (equal_at(at)) return at;
            s = at + 1;
        }
    }
#endif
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

// --- Class runs -------------------------------------------------------------------------

namespace {

// About how often a byte occurs in source code and prose, as a fraction of all bytes.
double byte_share(unsigned char c) {
    if (c >= 'a' && c <= 'z') return 0.002 + 0.0003 * (byte_commonness(c) - 110.0);
    if (c >= 'A' && c <= 'Z') return 0.004;
    if (c >= '0' && c <= '9') return 0.004;
    if (c == ' ') return 0.15;
    if (c == '\t' || c == '\n') return 0.03;
    if (c == '_') return 0.01;
    if (c < 0x20 || c >= 0x7f) return 0.0005;
    return 0.004;
}

double set_share(const ByteSet& s) {
    double sum = 0;
    for (unsigned c = 0; c < 256; ++c) {
        if (s.test(c)) sum += byte_share(static_cast<unsigned char>(c));
    }
    return std::min(sum, 1.0);
}

ByteSet byte_range(unsigned char lo, unsigned char hi) {
    ByteSet s;
    for (unsigned c = lo; c <= hi; ++c) s.set(c);
    return s;
}

// The pattern read as a sequence of atoms with their repetition counts. Only what it fully
// understands is kept; anything else gives up (no run) or, for an atom whose bytes it cannot
// pin down ('.', negated sets, non-ASCII text), breaks the sequence there.
class RunParser {
  public:
    RunParser(std::string_view pattern, bool ignore_case) : p_(pattern), icase_(ignore_case) {}

    struct Atom {
        std::optional<ByteSet> set;  // none: matches something, but not one known ASCII byte
        std::size_t min = 1;
        std::optional<std::size_t> max = 1;
    };

    bool parse(std::vector<Atom>& out) {
        while (i_ < p_.size()) {
            const auto c = static_cast<unsigned char>(p_[i_]);
            if (c == '|' || c == '(' || c == ')') return false;
            if (c == '^' || c == '$') {  // takes no byte
                ++i_;
                continue;
            }
            Atom a;
            if (c == '\\') {
                if (i_ + 1 >= p_.size()) return false;
                const char e = p_[i_ + 1];
                i_ += 2;
                if (e == 'b' || e == 'B') continue;  // takes no byte
                if (!escape(e, a.set)) return false;
            } else if (c == '[') {
                if (!bracket(a.set)) return false;
            } else if (c == '.') {
                ++i_;
                a.set.reset();
            } else if (c >= 0x80) {
                // A character of more than one byte: not a single known byte.
                ++i_;
                while (i_ < p_.size() && (static_cast<unsigned char>(p_[i_]) & 0xC0) == 0x80) ++i_;
                a.set.reset();
            } else if (c == '*' || c == '+' || c == '?' || c == '{') {
                return false;  // a quantifier with nothing before it
            } else {
                ++i_;
                a.set = ByteSet().set(c);
            }
            if (!quantifier(a)) return false;
            if (a.set && icase_ && !fold(*a.set)) a.set.reset();
            // A line feed is never part of a match: lines are matched one at a time.
            if (a.set) a.set->reset('\n');
            out.push_back(a);
        }
        return true;
    }

  private:
    static void add_word(ByteSet& s) {
        s |= byte_range('0', '9') | byte_range('A', 'Z') | byte_range('a', 'z');
        s.set('_');
    }

    // Escapes that stand for one ASCII byte or a set of them; false for any other.
    static bool escape_set(char e, ByteSet& s) {
        switch (e) {
            case 'd':
                s |= byte_range('0', '9');
                return true;
            case 'w':
                add_word(s);
                return true;
            case 's':
                for (const char w : {'\t', '\n', '\f', '\r', ' '})
                    s.set(static_cast<unsigned char>(w));
                return true;
            case 't':
                s.set('\t');
                return true;
            default:
                break;
        }
        const auto u = static_cast<unsigned char>(e);
        if (u < 0x80 && !is_ascii_alnum(u) && u >= 0x20) {
            s.set(u);
            return true;
        }
        return false;
    }

    bool escape(char e, std::optional<ByteSet>& set) {
        if (e == 'D' || e == 'W' || e == 'S') {
            set.reset();  // their complements hold characters of more than one byte
            return true;
        }
        ByteSet s;
        if (!escape_set(e, s)) return false;
        set = s;
        return true;
    }

    bool bracket(std::optional<ByteSet>& set) {
        ++i_;  // past '['
        bool negated = false;
        if (i_ < p_.size() && p_[i_] == '^') {
            negated = true;
            ++i_;
        }
        ByteSet s;
        bool first = true;
        for (;;) {
            if (i_ >= p_.size()) return false;
            auto c = static_cast<unsigned char>(p_[i_]);
            if (c == ']' && !first) {
                ++i_;
                break;
            }
            first = false;
            if (c == '[') return false;  // [:alpha:] and the like
            if (c >= 0x80) return false;
            unsigned char lo;
            if (c == '\\') {
                if (i_ + 1 >= p_.size()) return false;
                const char e = p_[i_ + 1];
                i_ += 2;
                const auto u = static_cast<unsigned char>(e);
                if (u < 0x80 && !is_ascii_alnum(u) && u >= 0x20) {
                    lo = u;
                } else {
                    if (!escape_set(e, s)) return false;
                    continue;
                }
            } else {
                lo = c;
                ++i_;
            }
            if (i_ + 1 < p_.size() && p_[i_] == '-' && p_[i_ + 1] != ']') {
                auto hi = static_cast<unsigned char>(p_[i_ + 1]);
                if (hi == '\\' || hi >= 0x80 || hi < lo) return false;
                i_ += 2;
                s |= byte_range(lo, hi);
            } else {
                s.set(lo);
            }
        }
        if (negated) {
            set.reset();  // its complement holds characters of more than one byte
        } else {
            set = s;
        }
        return true;
    }

    bool quantifier(Atom& a) {
        if (i_ >= p_.size()) return true;
        const char q = p_[i_];
        if (q == '*' || q == '+' || q == '?') {
            ++i_;
            a.min = q == '+' ? 1 : 0;
            a.max = q == '?' ? std::optional<std::size_t>(1) : std::nullopt;
        } else if (q == '{') {
            const auto counted = counted_repeat(p_, i_);
            if (!counted || counted->min > 1000 || counted->max > std::optional<std::size_t>(1000))
                return false;
            i_ = counted->end;
            a.min = counted->min;
            a.max = counted->max;
        } else {
            return true;
        }
        if (i_ < p_.size() && (p_[i_] == '?' || p_[i_] == '+' || p_[i_] == '*' || p_[i_] == '{')) {
            if (p_[i_] != '?') return false;  // a second quantifier
            ++i_;                             // lazy: the same bytes
        }
        return true;
    }

    // Adds the other case of each ASCII letter; false when a letter's case partners include a
    // character outside ASCII (k and s), which would be more than one byte.
    static bool fold(ByteSet& s) {
        for (unsigned c = 'a'; c <= 'z'; ++c) {
            const unsigned u = c - 0x20;
            if (!s.test(c) && !s.test(u)) continue;
            if (c == 'k' || c == 's') return false;
            s.set(c);
            s.set(u);
        }
        return true;
    }

    std::string_view p_;
    bool icase_;
    std::size_t i_ = 0;
};

// The longest runs are kept short: a few bytes already make a run rare.
constexpr std::size_t kMaxRun = 8;
// A run found about once in this many bytes or more rarely pays for its scan.
constexpr double kMaxRunShare = 1.0 / 512;

// Whether every match takes at least one byte of the atom, from a set known.
bool takes_known_byte(const RunParser::Atom& a) {
    return a.set.has_value() && a.min >= 1;
}

// The bytes every match holds right before atom `end`, in text order (at most kMaxRun): each
// atom's fewest copies, on past an atom only while its count is fixed.
std::vector<ByteSet> known_bytes_before(const std::vector<RunParser::Atom>& atoms,
                                        std::size_t end) {
    std::vector<ByteSet> left;  // filled backwards
    for (std::size_t i = end; i-- > 0 && takes_known_byte(atoms[i]);) {
        for (std::size_t k = 0; k < atoms[i].min && left.size() < kMaxRun; ++k)
            left.push_back(*atoms[i].set);
        if (atoms[i].max != atoms[i].min || left.size() >= kMaxRun) break;
    }
    return {left.rbegin(), left.rend()};
}

// Appends to `out` (up to kMaxRun in all) the bytes every match holds from atom `from` on, in the
// same way.
void add_known_bytes_from(const std::vector<RunParser::Atom>& atoms, std::size_t from,
                          std::vector<ByteSet>& out) {
    for (std::size_t i = from; i < atoms.size() && takes_known_byte(atoms[i]); ++i) {
        for (std::size_t k = 0; k < atoms[i].min && out.size() < kMaxRun; ++k)
            out.push_back(*atoms[i].set);
        if (atoms[i].max != atoms[i].min || out.size() >= kMaxRun) break;
    }
}

}  // namespace

std::optional<ClassRun> required_class_run(std::string_view pattern, bool ignore_case) {
    if (pattern.find("\\Q") != std::string_view::npos) return std::nullopt;
    std::vector<RunParser::Atom> atoms;
    RunParser parser(pattern, ignore_case);
    if (!parser.parse(atoms)) return std::nullopt;
    // Each stretch of atoms that all take at least one known byte forms a run at every border
    // between two of them: the last bytes of the one before (all of it while it has a fixed
    // length, then on to the atom before it) and the first bytes of the one after. A single atom
    // repeated is a run of its own.
    std::optional<ClassRun> best;
    double best_share = kMaxRunShare;
    auto consider = [&](ClassRun run) {
        if (run.sets.empty()) return;
        double share = 1;
        for (const auto& s : run.sets) share *= set_share(s);
        if (share < best_share) {
            best_share = share;
            best = std::move(run);
        }
    };
    for (std::size_t b = 0; b < atoms.size(); ++b) {
        if (!takes_known_byte(atoms[b])) continue;
        // The run that ends with atom b (its first min bytes) and starts in the atoms before.
        ClassRun run{known_bytes_before(atoms, b)};
        add_known_bytes_from(atoms, b, run.sets);
        consider(std::move(run));
    }
    return best;
}

namespace {

// A set as inclusive byte ranges.
std::vector<std::pair<unsigned char, unsigned char>> ranges_of(const ByteSet& s) {
    std::vector<std::pair<unsigned char, unsigned char>> out;
    for (unsigned c = 0; c < 256;) {
        if (!s.test(c)) {
            ++c;
            continue;
        }
        unsigned e = c;
        while (e + 1 < 256 && s.test(e + 1)) ++e;
        out.emplace_back(static_cast<unsigned char>(c), static_cast<unsigned char>(e));
        c = e + 1;
    }
    return out;
}

// Sets tested in the vector scan have at most this many ranges.
constexpr std::size_t kMaxKeyRanges = 4;

}  // namespace

ClassRunFinder::ClassRunFinder(ClassRun run) : run_(std::move(run)) {
    // Up to three keyed places: the rarest first, then the rarest of another set where there
    // is one (a letter next to a digit is rarer than two digits side by side), then the next.
    std::vector<std::size_t> order(run_.sets.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return set_share(run_.sets[a]) < set_share(run_.sets[b]);
    });
    std::vector<std::size_t> chosen;
    auto take = [&](bool other_set) {
        for (const std::size_t i : order) {
            if (std::find(chosen.begin(), chosen.end(), i) != chosen.end()) continue;
            if (ranges_of(run_.sets[i]).size() > kMaxKeyRanges) continue;
            if (other_set && std::any_of(chosen.begin(), chosen.end(), [&](std::size_t j) {
                    return run_.sets[j] == run_.sets[i];
                }))
                continue;
            chosen.push_back(i);
            return true;
        }
        return false;
    };
    for (int k = 0; k < 3 && chosen.size() < run_.sets.size(); ++k) {
        if (!take(true)) take(false);
    }
    for (const std::size_t i : chosen) keys_.push_back(Key{i, ranges_of(run_.sets[i])});
}

bool ClassRunFinder::run_at(const char* at) const {
    for (std::size_t i = 0; i < run_.sets.size(); ++i) {
        if (!run_.sets[i].test(static_cast<unsigned char>(at[i]))) return false;
    }
    return true;
}

const char* ClassRunFinder::find(const char* begin, const char* end) const {
    const std::size_t n = run_.sets.size();
    if (n == 0 || begin >= end || static_cast<std::size_t>(end - begin) < n) return nullptr;
    const char* const last = end - n;  // the last place a run can start
    const char* s = begin;
#if defined(__SSE2__)
    if (!keys_.empty()) {
        // A byte x lies in [lo, hi] when x - lo, read without sign, is at most hi - lo: moving
        // both by 0x80 lets the signed comparison of the instruction set judge it.
        const __m128i flip = _mm_set1_epi8(static_cast<char>(0x80));
        struct Range {
            __m128i lo, limit;  // lo, and (hi - lo) + 1 moved by 0x80
        };
        struct VKey {
            std::size_t offset;
            Range r[kMaxKeyRanges];
            std::size_t count;
        };
        VKey vk[3];
        const std::size_t nk = keys_.size();
        for (std::size_t k = 0; k < nk; ++k) {
            vk[k].offset = keys_[k].offset;
            vk[k].count = keys_[k].ranges.size();
            for (std::size_t r = 0; r < vk[k].count; ++r) {
                const auto [lo, hi] = keys_[k].ranges[r];
                vk[k].r[r].lo = _mm_set1_epi8(static_cast<char>(lo));
                vk[k].r[r].limit = _mm_set1_epi8(static_cast<char>((hi - lo + 1) ^ 0x80));
            }
        }
        auto in_key = [&](const VKey& k, const char* at) {
            const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + k.offset));
            __m128i any = _mm_setzero_si128();
            for (std::size_t r = 0; r < k.count; ++r) {
                const __m128i d = _mm_xor_si128(_mm_sub_epi8(x, k.r[r].lo), flip);
                any = _mm_or_si128(any, _mm_cmplt_epi8(d, k.r[r].limit));
            }
            return any;
        };
        while (last - s >= 15) {
            __m128i hit = in_key(vk[0], s);
            for (std::size_t k = 1; k < nk; ++k) hit = _mm_and_si128(hit, in_key(vk[k], s));
            auto mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
            while (mask != 0) {
                const char* at = s + __builtin_ctz(mask);
                if (run_at(at)) return at;
                mask &= mask - 1;
            }
            s += 16;
        }
    }
#endif
    for (; s <= last; ++s) {
        if (run_at(s)) return s;
    }
    return nullptr;
}

// The bytes every match holds next to its needle: the needle is found as a row of atoms of one
// byte each (its last perhaps repeated), at exactly one place in the pattern, and the atoms next
// to it that take known bytes give theirs, as a class run would.
std::optional<NeedleContext> needle_context(std::string_view pattern, bool ignore_case,
                                            const Needle& needle) {
    if (needle.bytes.empty() || pattern.find("\\Q") != std::string_view::npos) return std::nullopt;
    std::vector<RunParser::Atom> atoms;
    RunParser parser(pattern, ignore_case);
    if (!parser.parse(atoms)) return std::nullopt;
    const std::size_t n = needle.bytes.size();
    auto byte_at = [&](std::size_t k) {
        const auto c = static_cast<unsigned char>(needle.bytes[k]);
        ByteSet s;
        s.set(c);
        if (needle.fold && is_ascii_letter(c)) s.set(c ^ 0x20);
        return s;
    };
    auto needle_at = [&](std::size_t j) {
        if (j + n > atoms.size()) return false;
        for (std::size_t k = 0; k < n; ++k) {
            const auto& a = atoms[j + k];
            if (!a.set || *a.set != byte_at(k) || a.min < 1) return false;
            if (k + 1 < n && a.max != std::optional<std::size_t>(1)) return false;
            if (k + 1 == n && a.min != 1) return false;
        }
        return true;
    };
    std::optional<std::size_t> place;
    for (std::size_t j = 0; j < atoms.size(); ++j) {
        if (!needle_at(j)) continue;
        if (place) return std::nullopt;  // more than one place
        place = j;
    }
    if (!place) return std::nullopt;
    NeedleContext c;
    c.before = known_bytes_before(atoms, *place);
    // After it, from right after the needle's one copy of its last byte: nothing when that
    // byte may repeat.
    const std::size_t last = *place + n - 1;
    if (atoms[last].max == std::optional<std::size_t>(1))
        add_known_bytes_from(atoms, last + 1, c.after);
    if (c.before.empty() && c.after.empty()) return std::nullopt;
    return c;
}

// --- Prefilter ------------------------------------------------------------------------

Prefilter::Prefilter(const std::vector<Needle>& needles) {
    for (const auto& n : needles) finders_.emplace_back(n);
    found_.assign(finders_.size(), nullptr);
    known_.assign(finders_.size(), false);
}

Prefilter::Prefilter(ClassRun run) : run_(ClassRunFinder(std::move(run))) {}

Prefilter Prefilter::for_pattern(const re2::RE2& pattern) {
    const auto& o = pattern.options();
    // Only patterns matched a line at a time, in the syntax the parse knows.
    if (!o.never_nl() || o.literal() || o.posix_syntax() ||
        o.encoding() != re2::RE2::Options::EncodingUTF8)
        return {};
    std::string_view p = pattern.pattern();
    if (!p.starts_with("(?m)")) return {};
    p.remove_prefix(4);
    auto needles = required_literals(p, !o.case_sensitive());
    if (!needles.empty()) {
        Prefilter f(needles);
        f.leads_ = needles.size() == 1 && leading_literal(p, !o.case_sensitive()) == needles[0];
        if (needles.size() == 1) f.context_ = needle_context(p, !o.case_sensitive(), needles[0]);
        return f;
    }
    if (auto run = required_class_run(p, !o.case_sensitive())) return Prefilter(std::move(*run));
    return {};
}

void Prefilter::reset() {
    std::fill(known_.begin(), known_.end(), false);
    run_known_ = false;
}

const char* Prefilter::next(const char* from, const char* end) {
    if (run_) {
        if (!run_known_ || (run_found_ != nullptr && run_found_ < from)) {
            run_found_ = run_->find(from, end);
            run_known_ = true;
        }
        return run_found_;
    }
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

bool Prefilter::fits(const char* at, const char* lo, const char* hi) const {
    if (!context_) return true;
    const auto& before = context_->before;
    const auto& after = context_->after;
    if (static_cast<std::size_t>(at - lo) < before.size()) return false;
    const char* tail = at + finders_.front().needle().bytes.size();
    if (static_cast<std::size_t>(hi - tail) < after.size()) return false;
    const char* b = at - before.size();
    for (std::size_t i = 0; i < before.size(); ++i)
        if (!before[i].test(static_cast<unsigned char>(b[i]))) return false;
    for (std::size_t i = 0; i < after.size(); ++i)
        if (!after[i].test(static_cast<unsigned char>(tail[i]))) return false;
    return true;
}

// --- Counting lines -----------------------------------------------------------------

#if defined(__SSE2__)
namespace {

// The sum of the sixteen byte lanes of `lanes`.
std::size_t lane_sum(__m128i lanes) {
    const __m128i sums = _mm_sad_epu8(lanes, _mm_setzero_si128());
    return static_cast<std::size_t>(_mm_cvtsi128_si32(sums)) +
           static_cast<std::size_t>(_mm_extract_epi16(sums, 4));
}

}  // namespace
#endif

std::size_t count_line_feeds(const char* begin, const char* end) {
    std::size_t count = 0;
    const char* p = begin;
#if defined(KESTROVA_GREP_AVX2)
    if (has_avx2()) count += count_line_feeds_avx2(p, end);
#endif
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
        count += lane_sum(lanes);
    }
#endif
    return count + static_cast<std::size_t>(std::count(p, end, '\n'));
}

TextBytes look_at_bytes(const char* begin, const char* end) {
    TextBytes seen;
    const char* p = begin;
#if defined(KESTROVA_GREP_AVX2)
    if (has_avx2()) look_at_bytes_avx2(p, end, seen);
#endif
#if defined(__SSE2__)
    const __m128i nl = _mm_set1_epi8('\n');
    const __m128i cr = _mm_set1_epi8('\r');
    const __m128i zero = _mm_setzero_si128();
    __m128i high = zero;
    __m128i crs = zero;
    while (end - p >= 16) {
        // Each byte lane counts up to 255 line feeds before the lanes are summed.
        __m128i lanes = zero;
        const std::size_t blocks =
            std::min<std::size_t>(static_cast<std::size_t>(end - p) / 16, 255);
        for (std::size_t k = 0; k < blocks; ++k, p += 16) {
            const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            high = _mm_or_si128(high, x);
            lanes = _mm_sub_epi8(lanes, _mm_cmpeq_epi8(x, nl));
            crs = _mm_or_si128(crs, _mm_cmpeq_epi8(x, cr));
        }
        seen.line_feeds += lane_sum(lanes);
    }
    seen.ascii = seen.ascii && _mm_movemask_epi8(high) == 0;
    seen.carriage_return = seen.carriage_return || _mm_movemask_epi8(crs) != 0;
#endif
    for (; p < end; ++p) {
        seen.line_feeds += *p == '\n' ? 1 : 0;
        seen.carriage_return = seen.carriage_return || *p == '\r';
        seen.ascii = seen.ascii && static_cast<unsigned char>(*p) < 0x80;
    }
    return seen;
}

}  // namespace kestrova::core
