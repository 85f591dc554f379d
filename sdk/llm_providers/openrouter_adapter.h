#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "llm_core/types.h"

namespace kestrova::sdk {

// The JSON body of a chat-completions request. Keys come out sorted; "stream_options" only when
// streaming; "temperature", "max_tokens" and "tools" only when set. The reasoning format is never
// sent. The temperature is widened from float, so 0.7 goes out as 0.699999988079071.
nlohmann::json chat_request_to_openrouter(const llm::ChatRequest& request);

// Maps a non-streamed reply. `model` is the request's model; the reply's own is ignored.
llm::ChatResponse openrouter_response_to_chat(const nlohmann::json& reply, std::string model);

}  // namespace kestrova::sdk
