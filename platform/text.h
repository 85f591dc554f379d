#pragma once

// UTF-8 helpers. Bytes from outside (files, child processes, the network) are not trusted to
// be UTF-8: each maximal invalid subsequence becomes one U+FFFD, the way common decoders do.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace kestrova::platform::text {

// U+FFFD as UTF-8.
inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

std::string lossy(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

// Decodes a byte stream that arrives in pieces: a character split across two chunks comes out
// whole with the second chunk; an unfinished character at the end becomes U+FFFD in finish().
class Utf8StreamDecoder {
  public:
    std::string feed(std::string_view chunk);
    std::string finish();

  private:
    std::string pending_;
};

// The largest index <= `index` that starts a character (s.size() when index is past the end).
std::size_t floor_char_boundary(std::string_view s, std::size_t index);
// The longest prefix of at most max_bytes bytes that does not split a character.
std::string_view cut_at_boundary(std::string_view s, std::size_t max_bytes);

// Unicode scalar values; each invalid subsequence counts as the one U+FFFD it decodes to.
std::size_t count_scalars(std::string_view s);
// The Unicode White_Space property.
bool is_unicode_whitespace(char32_t c);
// Without leading and trailing Unicode white space.
std::string_view trim_unicode(std::string_view s);

// Equal when ASCII letters are compared without regard to case; every other byte must be the
// same (no locale is consulted).
bool ascii_iequals(std::string_view a, std::string_view b);
// The text with ASCII letters lowered; every other byte as it is.
std::string ascii_lower(std::string_view s);

// Decodes the character at `pos` and moves `pos` past it. An invalid subsequence yields U+FFFD
// and moves past that subsequence (one step per U+FFFD that lossy() would write).
char32_t next_scalar(std::string_view text, std::size_t& pos);

// The character at the start of `s` and its length in bytes; length 0 when `s` is empty or does
// not start with a well-formed character.
std::pair<char32_t, std::size_t> decode_first(std::string_view s);

// The words of `s` (split at Unicode white space) joined with single blanks.
std::string join_words(std::string_view s);

// Appends the UTF-8 form of c (U+FFFD for surrogates and values above U+10FFFF).
void append_utf8(std::string& out, char32_t c);

// The Unicode Alphabetic property or a number category (Nd, Nl, No).
bool is_alphanumeric(char32_t c);
// The Unicode Uppercase property.
bool is_uppercase(char32_t c);

}  // namespace kestrova::platform::text
