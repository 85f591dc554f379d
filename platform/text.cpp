/*
 * Decodes, checks, repairs, cuts and classifies UTF-8 text held as plain bytes. The decoding
 * functions go through one strict decoder, which looks at a single position and says whether a
 * character, a malformed piece or an unfinished tail stands there, and how many bytes to move on.
 * The stream decoder keeps an unfinished tail between chunks, so feed it the chunks in order and
 * call finish once at the end. Character classes come from small tables and ranges, with ICU asked
 * for properties beyond ASCII.
 */
#include "platform/text.h"

#include <cstdint>
#include <cstring>

#include <unicode/uchar.h>

namespace kestrova::platform::text {
namespace {

// The length is at least 1 for each kind, so a loop that advances by it comes to an end on
// malformed input too.
struct Step {
    enum Kind { Valid, Invalid, Incomplete } kind;
    std::size_t len;  // bytes of the character, of the invalid subsequence, or available so far
    // Set only for Valid; the other kinds leave it 0.
    char32_t cp = 0;
};

// One step of a strict decoder (well-formed sequences as in the Unicode standard: no
// overlongs, no surrogates, nothing above U+10FFFF).
Step step_at(std::string_view s, std::size_t i) {
    // The first byte is read without a check, so i must be below s.size().
    auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[i + k]); };
    std::size_t avail = s.size() - i;
    std::uint8_t b0 = byte(0);
    if (b0 < 0x80) return {Step::Valid, 1, b0};
    std::size_t need;
    // Bounds of the second byte only. The lead bytes E0 and F0 raise the lower one to shut out
    // overlongs, ED lowers the upper one to shut out surrogates, and F4 lowers it to stop at
    // U+10FFFF.
    std::uint8_t lo = 0x80, hi = 0xBF;
    char32_t cp;
    // C0 and C1 could only begin overlong forms, so they fall through to Invalid along with stray
    // continuation bytes.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 2;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 3;
        cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 4;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return {Step::Invalid, 1};
    }
    for (std::size_t k = 1; k < need; ++k) {
        if (k >= avail) return {Step::Incomplete, k};
        std::uint8_t b = byte(k);
        std::uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        // The offending byte is not counted, so it is decoded afresh: E2 41 gives Invalid with
        // length 1, then a valid 'A'.
        if (b < l || b > h) return {Step::Invalid, k};
        // For E2 82 AC the value goes 0x2, 0x82, 0x20AC.
        cp = (cp << 6) | (b & 0x3F);
    }
    return {Step::Valid, need, cp};
}

bool is_continuation(char c) {
    return (static_cast<std::uint8_t>(c) & 0xC0) == 0x80;
}

// Decodes into out; returns how many trailing bytes form an unfinished character (only when
// keep_incomplete, otherwise those become U+FFFD too).
std::size_t decode_into(std::string& out, std::string_view s, bool keep_incomplete) {
    std::size_t i = 0;
    while (i < s.size()) {
        // Copy runs of ASCII at once: the common case.
        std::size_t j = i;
        while (j < s.size() && static_cast<std::uint8_t>(s[j]) < 0x80) ++j;
        out.append(s.substr(i, j - i));
        i = j;
        if (i >= s.size()) break;
        Step st = step_at(s, i);
        switch (st.kind) {
            case Step::Valid:
                out.append(s.substr(i, st.len));
                break;
            case Step::Invalid:
                out.append(kReplacement);
                break;
            case Step::Incomplete:
                // Incomplete arises only where the input runs out, so this length is exactly the
                // tail left over.
                if (keep_incomplete) return st.len;
                out.append(kReplacement);
                break;
        }
        i += st.len;
    }
    return 0;
}

}  // namespace

std::string lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    decode_into(out, bytes, false);
    return out;
}

// A character cut off at the end makes the text invalid; empty text is valid.
bool is_valid_utf8(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        // Skip ASCII eight bytes at a time: most text is nothing else.
        while (i + 8 <= bytes.size()) {
            std::uint64_t word;
            // memcpy allows a read at any alignment, and the mask tests the top bit of all eight
            // bytes whatever their order.
            std::memcpy(&word, bytes.data() + i, 8);
            if (word & 0x8080808080808080ull) break;
            i += 8;
        }
        if (i >= bytes.size()) break;
        if (static_cast<std::uint8_t>(bytes[i]) < 0x80) {
            ++i;
            continue;
        }
        Step st = step_at(bytes, i);
        if (st.kind != Step::Valid) return false;
        i += st.len;
    }
    return true;
}

// pending_ holds at most three bytes, the start of one character. Feeding E2 82 returns nothing,
// and feeding AC next returns the whole character E2 82 AC.
std::string Utf8StreamDecoder::feed(std::string_view chunk) {
    std::string out;
    if (pending_.empty()) {
        std::size_t keep = decode_into(out, chunk, true);
        pending_.assign(chunk.substr(chunk.size() - keep));
        return out;
    }
    std::string joined = std::move(pending_);
    joined.append(chunk);
    std::size_t keep = decode_into(out, joined, true);
    pending_ = joined.substr(joined.size() - keep);
    return out;
}

// The leftover is a single unfinished character, so it becomes one replacement; clearing it leaves
// the decoder ready for a new stream.
std::string Utf8StreamDecoder::finish() {
    std::string out;
    decode_into(out, pending_, false);
    pending_.clear();
    return out;
}

std::size_t floor_char_boundary(std::string_view s, std::size_t index) {
    if (index >= s.size()) return s.size();
    // A character is at most four bytes, so look back at most three continuation bytes.
    for (std::size_t back = 0; back <= 3 && back <= index; ++back) {
        if (!is_continuation(s[index - back])) return index - back;
    }
    // No character start within reach, so the text is malformed here and the index stands as
    // given.
    return index;
}

// The result has at most max_bytes bytes: 61 E2 82 AC cut at 3 leaves just 61.
std::string_view cut_at_boundary(std::string_view s, std::size_t max_bytes) {
    return s.substr(0, floor_char_boundary(s, max_bytes));
}

// Needs pos below text.size(). A malformed or unfinished piece comes back as one U+FFFD.
char32_t next_scalar(std::string_view text, std::size_t& pos) {
    const Step step = step_at(text, pos);
    pos += step.len;
    return step.kind == Step::Valid ? step.cp : U'\uFFFD';
}

// Length 0 marks empty or malformed input; a real NUL character comes back with length 1.
std::pair<char32_t, std::size_t> decode_first(std::string_view s) {
    if (s.empty()) return {0, 0};
    const Step step = step_at(s, 0);
    if (step.kind != Step::Valid) return {0, 0};
    return {step.cp, step.len};
}

std::string join_words(std::string_view s) {
    std::string out;
    bool pending_blank = false;
    while (!s.empty()) {
        auto [c, len] = decode_first(s);
        const bool blank = len != 0 && is_unicode_whitespace(c);
        // A malformed byte is copied unchanged as part of a word, one byte at a time.
        if (len == 0) len = 1;
        if (blank) {
            // A blank is only remembered here and written before the next word, so leading and
            // trailing ones vanish and a run becomes one space.
            pending_blank = !out.empty();
        } else {
            if (pending_blank) out.push_back(' ');
            pending_blank = false;
            out.append(s.substr(0, len));
        }
        s.remove_prefix(len);
    }
    return out;
}

// Each malformed piece counts as one, matching what lossy would produce: 61 FF E2 82 counts 3.
std::size_t count_scalars(std::string_view s) {
    std::size_t n = 0, i = 0;
    while (i < s.size()) {
        Step st = step_at(s, i);
        i += st.len;
        ++n;
    }
    return n;
}

bool is_unicode_whitespace(char32_t c) {
    switch (c) {
        case 0x09:
        case 0x0A:
        case 0x0B:
        case 0x0C:
        case 0x0D:
        case 0x20:
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

std::string_view trim_unicode(std::string_view s) {
    std::size_t start = 0;
    while (start < s.size()) {
        Step st = step_at(s, start);
        if (st.kind != Step::Valid || !is_unicode_whitespace(st.cp)) break;
        start += st.len;
    }
    std::size_t end = s.size();
    while (end > start) {
        std::size_t b = floor_char_boundary(s, end - 1);
        Step st = step_at(s.substr(0, end), b);
        // The character found must end exactly at end. For 20 80 the look back lands on the space
        // at 0, whose length 1 falls short of 2, so the stray byte stays.
        if (st.kind != Step::Valid || b + st.len != end || !is_unicode_whitespace(st.cp)) break;
        end = b;
    }
    return s.substr(start, end - start);
}

// Surrogates and values above U+10FFFF become the replacement, which keeps the output well-formed.
// U+20AC is written as E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
    if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) {
        out.append(kReplacement);
    } else if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

bool is_alphanumeric(char32_t c) {
    if (c < 0x80) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    }
    const auto cp = static_cast<UChar32>(c);
    if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
    const auto type = u_charType(cp);
    // Digits and other numbers are mostly not alphabetic, so their categories are tested too;
    // U+00BD counts through the last one.
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

namespace {
// Bytes outside A to Z pass unchanged and no locale is consulted, so multi-byte characters survive
// work done byte by byte.
char ascii_lower_char(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
}  // namespace

bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower_char(a[i]) != ascii_lower_char(b[i])) return false;
    }
    return true;
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = ascii_lower_char(c);
    return out;
}

// Titlecase letters such as U+01C5 do not count as uppercase.
bool is_uppercase(char32_t c) {
    if (c < 0x80) return c >= 'A' && c <= 'Z';
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE);
}

}  // namespace kestrova::platform::text
