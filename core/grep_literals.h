#pragma once

// Required literals: strings that every match of a pattern must contain, found with a fast
// byte scan before the regular expression engine runs on the few lines that hold one.

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace kestrova::core {

// A byte string that a match must contain. With `fold` its ASCII letters are lower case and
// stand for either case; such a needle never holds a letter whose case partners include a
// character outside ASCII (k and s: the Kelvin sign and the long s), so comparing ASCII
// letters without case finds exactly what the engine's case folding would.
struct Needle {
    std::string bytes;
    bool fold = false;
    bool operator==(const Needle&) const = default;
};

// Needles of which every match of `pattern` (the engine's syntax, matched within one line,
// case ignored when `ignore_case`) holds at least one: one per top-level alternative. Empty
// when that cannot be told for certain; the pattern is then searched without a prefilter.
// The parse is deliberately narrow: anything it does not fully understand gives up.
std::vector<Needle> required_literals(std::string_view pattern, bool ignore_case);

// The needle that every match of `pattern` begins with (after text-less assertions such as \b),
// when the pattern is a single alternative that starts so; none otherwise.
std::optional<Needle> leading_literal(std::string_view pattern, bool ignore_case);

// Finds one needle with a vector scan for two of its rarest bytes and a full comparison
// where both occur.
class NeedleFinder {
  public:
    explicit NeedleFinder(Needle needle);
    // The first occurrence in [begin, end), or nullptr.
    const char* find(const char* begin, const char* end) const;
    const Needle& needle() const { return needle_; }

  private:
    bool equal_at(const char* at) const;

    Needle needle_;
    std::size_t off1_ = 0, off2_ = 0;     // where the two scanned bytes lie in the needle
    unsigned char b1_ = 0, b2_ = 0;       // those bytes (lower case when folded)
    bool fold1_ = false, fold2_ = false;  // the byte is a letter that matches either case
};

// A run of bytes that every match of a pattern holds, each byte from its own set: for a pattern
// with no required literal, such as `[A-Z]{4,}[0-9]{2}` (four upper-case letters and two digits
// in a row). Every set holds ASCII bytes only, so each stands for exactly one byte of a match.
using ByteSet = std::bitset<256>;
struct ClassRun {
    std::vector<ByteSet> sets;
    bool operator==(const ClassRun&) const = default;
};

// The rarest such run the pattern shows (as the needles' parse reads it: a sequence of atoms,
// each perhaps quantified, with no '|' and no group), when it is rare enough to pay for its
// scan; none otherwise.
std::optional<ClassRun> required_class_run(std::string_view pattern, bool ignore_case);

// The bytes that every match holds right before and right after its one needle, each from its
// own set, in text order: for `\b[A-Z][a-z]+Error\b`, a lower-case letter before "Error". A
// place where the needle stands without them is no match's; a line whose every needle stands so
// holds no match. None when the pattern shows no such byte, when it is more than a sequence of
// atoms (a group, '|'), or when the needle could stand at more than one place in it.
struct NeedleContext {
    std::vector<ByteSet> before;  // its last set is the byte right before the needle
    std::vector<ByteSet> after;   // its first set is the byte right after it
    bool operator==(const NeedleContext&) const = default;
};
std::optional<NeedleContext> needle_context(std::string_view pattern, bool ignore_case,
                                            const Needle& needle);

// Finds a ClassRun: a vector scan for up to three of its bytes (each set tested as at most a few
// byte ranges), and a check of the whole run where all of them fit.
class ClassRunFinder {
  public:
    explicit ClassRunFinder(ClassRun run);
    // The first place in [begin, end) where the run begins, or nullptr.
    const char* find(const char* begin, const char* end) const;

  private:
    struct Key {
        std::size_t offset = 0;
        std::vector<std::pair<unsigned char, unsigned char>> ranges;  // inclusive
    };
    bool run_at(const char* at) const;

    ClassRun run_;
    std::vector<Key> keys_;
};

// The earliest occurrence of any of a pattern's needles (or of its class run).
class Prefilter {
  public:
    Prefilter() = default;
    explicit Prefilter(const std::vector<Needle>& needles);
    explicit Prefilter(ClassRun run);
    // From a pattern compiled by compile_pattern; empty when it has no usable needles.
    static Prefilter for_pattern(const re2::RE2& pattern);

    bool empty() const { return finders_.empty() && !run_; }
    // Every match begins where the one needle does: the first needle in a line is where the
    // line's leftmost match starts, if any match starts there.
    bool begins_every_match() const { return leads_; }
    // Forgets what earlier calls found; call before scanning a new range of bytes.
    void reset();
    // The first place in [from, end) where a needle begins, or nullptr. Successive calls
    // within one range must not move `from` backwards.
    const char* next(const char* from, const char* end);
    // Whether the needle that `next` found at `at` has around it, within [lo, hi), the bytes
    // every match holds there (needle_context); true when the pattern shows none.
    bool fits(const char* at, const char* lo, const char* hi) const;

  private:
    std::vector<NeedleFinder> finders_;
    bool leads_ = false;
    std::optional<NeedleContext> context_;  // with one needle only
    std::optional<ClassRunFinder> run_;
    const char* run_found_ = nullptr;
    bool run_known_ = false;
    std::vector<const char*> found_;  // per needle: its next occurrence, or nullptr once none
    std::vector<bool> known_;         // whether found_ holds a result for the current range
};

// The number of line feeds in [begin, end).
std::size_t count_line_feeds(const char* begin, const char* end);

// What one pass over every byte of a text tells.
struct TextBytes {
    std::size_t line_feeds = 0;
    bool carriage_return = false;  // whether any byte is '\r'
    bool ascii = true;             // whether every byte is below 0x80 (and so valid UTF-8)
};

// The line feeds of [begin, end), whether it holds a carriage return and whether it is all
// ASCII, in one pass: a text just read is looked at once, while it is in the cache.
TextBytes look_at_bytes(const char* begin, const char* end);

}  // namespace kestrova::core
