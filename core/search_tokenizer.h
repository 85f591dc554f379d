#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::core {

// Word rules of the full-text index's text fields: runs of Unicode letters and
// digits, lower-cased; a word longer than 40 bytes (before lower-casing) is
// dropped. `emit` receives each word with its byte range in `text`.
using TokenSink = std::function<void(std::string_view word, std::size_t begin, std::size_t end)>;
void tokenize_words(std::string_view text, const TokenSink& emit);

// The words of a text, in order.
std::vector<std::string> words_of(std::string_view text);

inline constexpr std::size_t kMaxWordBytes = 40;

// Raw fields (path, language) are indexed as one whole term. Their values are
// written with this marker in front so that the one tokenizer of the table can
// tell them from text; text values that could be mistaken for one are escaped.
inline constexpr char kRawMarker = '\x01';
inline constexpr char kTextEscape = '\x02';

std::string encode_raw(std::string_view value);
std::string encode_text(std::string_view value);
std::string decode_text(std::string_view stored);

}  // namespace kestrova::core
