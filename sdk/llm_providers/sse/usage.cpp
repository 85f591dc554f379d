/*
 * Maps a usage object onto llm::Usage. count() and cost() give nothing for an absent or unsuitable
 * value, and parse_openai_usage() rests its fallbacks on that: the total comes from the two token
 * counts, the cache counts from the nested prompt details and the cost from the cost details. The
 * input and output counts must be stored before the total, which may be summed from them.
 */
#include "sdk/llm_providers/sse/usage.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <string_view>

#include "platform/json_read.h"
#include "platform/text.h"

namespace kestrova::sdk {

namespace {

using Json = nlohmann::json;

// A wider count keeps its low 32 bits.
std::optional<std::uint32_t> count(const Json* v) {
    if (!v) return std::nullopt;
    if (auto n = platform::json::whole_number(*v)) {
        return static_cast<std::uint32_t>(*n);
    }
    return std::nullopt;
}

std::optional<double> cost(const Json* v) {
    if (!v) return std::nullopt;
    std::optional<double> value;
    if (v->is_number()) {
        value = v->get<double>();
    } else if (v->is_string()) {
        std::string_view text = platform::text::trim_unicode(v->get_ref<const std::string&>());
        // from_chars() accepts no leading plus sign, so "+0.25" is read only once the sign is
        // removed.
        if (!text.empty() && text.front() == '+') text.remove_prefix(1);
        double parsed = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
        // The whole text must be a number: "0.5 USD" stops at the space and gives no cost.
        if (!text.empty() && ec == std::errc() && end == text.data() + text.size()) value = parsed;
    }
    // from_chars() also reads "inf" and "nan"; they are refused here along with negative amounts.
    if (value && std::isfinite(*value) && *value >= 0) return value;
    return std::nullopt;
}

}  // namespace

llm::Usage parse_openai_usage(const Json& u) {
    llm::Usage out;
    out.input_tokens = count(platform::json::member(u, "prompt_tokens")).value_or(0);
    out.output_tokens = count(platform::json::member(u, "completion_tokens")).value_or(0);
    if (auto total = count(platform::json::member(u, "total_tokens"))) {
        out.total_tokens = *total;
    } else {
        // Added in 64 bits, so 4294967295 + 1 is capped at 4294967295 instead of wrapping to 0.
        std::uint64_t sum = std::uint64_t{out.input_tokens} + out.output_tokens;
        out.total_tokens = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(sum, std::numeric_limits<std::uint32_t>::max()));
    }
    const Json* prompt_details = platform::json::member(u, "prompt_tokens_details");
    out.cache_read_input_tokens = count(platform::json::member(u, "prompt_cache_hit_tokens"));
    // A direct count of 0 is a value too; the nested one is used only when the direct one is
    // absent or unusable.
    if (!out.cache_read_input_tokens && prompt_details) {
        out.cache_read_input_tokens =
            count(platform::json::member(*prompt_details, "cached_tokens"));
    }
    out.cache_creation_input_tokens = count(platform::json::member(u, "prompt_cache_miss_tokens"));
    if (!out.cache_creation_input_tokens && prompt_details) {
        out.cache_creation_input_tokens =
            count(platform::json::member(*prompt_details, "cache_write_tokens"));
    }
    if (const Json* completion_details = platform::json::member(u, "completion_tokens_details")) {
        out.reasoning_tokens =
            count(platform::json::member(*completion_details, "reasoning_tokens"));
    }
    out.total_cost_usd = cost(platform::json::member(u, "cost"));
    if (!out.total_cost_usd) {
        if (const Json* details = platform::json::member(u, "cost_details"))
            out.total_cost_usd = cost(platform::json::member(*details, "upstream_inference_cost"));
    }
    return out;
}

}  // namespace kestrova::sdk
