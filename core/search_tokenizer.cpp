/*
 * Cuts text into the lower-case words that the index stores and that queries are compared with.
 * The first byte decides how a value is read: behind the raw marker the rest is one term,
 * otherwise runs of letters and digits become words. The encoding functions put that byte there,
 * and text that happens to begin with it is escaped first, so the two kinds cannot be confused.
 */
#include "core/search_tokenizer.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <vector>

#include "platform/text.h"

namespace kestrova::core {

namespace {

// Full lower-case mapping of one character, without context.
void append_lower(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
        return;
    }
    UChar src[2];
    int32_t src_len = 0;
    UBool err = false;
    U16_APPEND(src, src_len, 2, static_cast<UChar32>(c), err);
    UChar dst[8];
    UErrorCode status = U_ZERO_ERROR;
    const int32_t n = u_strToLower(dst, 8, src, src_len, "", &status);
    if (U_FAILURE(status) || err) {
        platform::text::append_utf8(out, c);
        return;
    }
    // One character can become several: İ turns into i followed by a combining dot.
    for (int32_t i = 0; i < n;) {
        UChar32 cp;
        U16_NEXT(dst, i, n, cp);
        platform::text::append_utf8(out, static_cast<char32_t>(cp));
    }
}

}  // namespace

void tokenize_words(std::string_view text, const TokenSink& emit) {
    // A raw term keeps its case and has no length limit; a marker with nothing behind it gives no
    // term.
    if (!text.empty() && text.front() == kRawMarker) {
        if (text.size() > 1) emit(text.substr(1), 1, text.size());
        return;
    }
    auto decode = [&](std::size_t& p) -> char32_t {
        const auto b = static_cast<unsigned char>(text[p]);
        if (b < 0x80) {
            ++p;
            return b;
        }
        return platform::text::next_scalar(text, p);
    };
    std::string word;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t start = pos;
        if (!platform::text::is_alphanumeric(decode(pos))) continue;
        std::size_t end = pos;
        while (end < text.size()) {
            // Decodes on a copy, so end stays in front of the separator that stops the word.
            std::size_t next = end;
            if (!platform::text::is_alphanumeric(decode(next))) break;
            end = next;
        }
        pos = end;
        // The run is skipped whole, not cut to 40 bytes; pos already stands behind it.
        if (end - start > kMaxWordBytes) continue;
        word.clear();
        for (std::size_t p = start; p < end;) {
            const auto b = static_cast<unsigned char>(text[p]);
            if (b < 0x80) {
                word += static_cast<char>(b >= 'A' && b <= 'Z' ? b + 32 : b);
                ++p;
            } else {
                append_lower(word, platform::text::next_scalar(text, p));
            }
        }
        emit(word, start, end);
    }
}

std::vector<std::string> words_of(std::string_view text) {
    std::vector<std::string> out;
    tokenize_words(text,
                   [&](std::string_view w, std::size_t, std::size_t) { out.emplace_back(w); });
    return out;
}

std::string encode_raw(std::string_view value) {
    std::string out(1, kRawMarker);
    out += value;
    return out;
}

std::string encode_text(std::string_view value) {
    // The escape byte itself is escaped too, so that decode_text can strip exactly one: "\x02x" is
    // stored as "\x02\x02x" and comes back as "\x02x".
    if (!value.empty() && (value.front() == kRawMarker || value.front() == kTextEscape)) {
        std::string out(1, kTextEscape);
        out += value;
        return out;
    }
    return std::string(value);
}

std::string decode_text(std::string_view stored) {
    if (!stored.empty() && stored.front() == kTextEscape) stored.remove_prefix(1);
    return std::string(stored);
}

}  // namespace kestrova::core
