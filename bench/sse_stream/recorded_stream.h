/*
 * Builds the whole stream in memory as server-sent events: a fixed-seed generator picks the kind
 * and words of each chunk until the size is reached, then the closing events follow. No state
 * outlives a call, so equal sizes give equal bytes.
 */
#pragma once

// A recorded-looking streamed chat reply of a given size, made deterministically: the chunk
// shapes of OpenAI-compatible servers (ids, created, model, finish_reason), reasoning deltas,
// answer text with accented letters, CJK and emoji, tool-call argument pieces spread over several
// calls, a usage chunk with empty choices, and "[DONE]".

#include <cstdint>
#include <string>

#include <fmt/format.h>

namespace kestrova::bench {

// The size is tested before each chunk, so the result runs past `target_bytes` by the closing
// events and any excess of the last chunk; 0 gives the closing events alone.
inline std::string recorded_stream(std::size_t target_bytes) {
    // Words are pasted unescaped into JSON strings, so a newline or quote must be stored here
    // already escaped.
    static const char* const kWords[] = {"the",     "file",    "reads",     "déjà",  "vu",
                                         "函数",    "returns", "🙂",      "token", "and",
                                         "streams", "naïve",   "index",     "path",  "with",
                                         "a",       "\\n",     "\\\"q\\\"", "{x}",   "über"};
    // Xorshift needs a non-zero start: from zero every draw would be zero.
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    auto next = [&] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    auto words = [&](int n) {
        std::string s;
        for (int i = 0; i < n; ++i) {
            if (i) s += ' ';
            s += kWords[next() % (sizeof kWords / sizeof *kWords)];
        }
        return s;
    };
    const std::string head =
        R"({"id":"chatcmpl-8f3a2c1d9e","object":"chat.completion.chunk","created":1765843200,"model":"vendor/model-large","system_fingerprint":"fp_5b1e8c","choices":[{"index":0,"delta":)";
    std::string out;
    out.reserve(target_bytes + 4096);
    int call = 0;
    int pieces_in_call = 0;
    while (out.size() < target_bytes) {
        // Draws 0-2 give reasoning, 3-8 answer text and 9 a tool-call piece.
        std::uint64_t kind = next() % 10;
        std::string delta;
        if (kind < 3) {
            delta = fmt::format(R"({{"reasoning_content":"{}"}})",
                                words(1 + static_cast<int>(next() % 4)));
        } else if (kind < 9) {
            delta = fmt::format(R"({{"content":" {}"}})", words(1 + static_cast<int>(next() % 3)));
        } else {
            // The counters outlive the chunk, so one call's pieces can lie between text chunks.
            // Piece 0 carries id and name, piece 1 opens the arguments, pieces 2 to 39 extend the
            // path; then the next index begins.
            if (pieces_in_call == 0) {
                delta = fmt::format(
                    R"({{"tool_calls":[{{"index":{},"id":"call_{:08x}","type":"function","function":{{"name":"read_file","arguments":""}}}}]}})",
                    call, static_cast<std::uint32_t>(next()));
            } else {
                delta = fmt::format(
                    R"({{"tool_calls":[{{"index":{},"function":{{"arguments":"{}"}}}}]}})", call,
                    pieces_in_call == 1 ? R"({\"path\": \")" : "src/mod");
            }
            if (++pieces_in_call == 40) {
                pieces_in_call = 0;
                ++call;
            }
        }
        out += "data: " + head + delta + R"(,"logprobs":null,"finish_reason":null}]})" + "\n\n";
    }
    out +=
        R"(data: {"id":"chatcmpl-8f3a2c1d9e","object":"chat.completion.chunk","choices":[],"usage":{"prompt_tokens":18234,"completion_tokens":51200,"total_tokens":69434,"prompt_tokens_details":{"cached_tokens":16000}}})"
        "\n\n";
    out += "data: [DONE]\n\n";
    return out;
}

}  // namespace kestrova::bench
