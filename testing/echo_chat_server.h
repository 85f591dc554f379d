#pragma once

// A loopback OpenAI-compatible chat endpoint that answers every request at once by rule, from
// what the request itself says, so that agents running in parallel get the same answers in any
// order. The rules read the first system message S and the last user message U:
// - S holds "[tool]" and the request has no tool message yet: a call of the tool "upper" with
//   {"text": U};
// - S holds "[stop]", or S holds "[stop-after-review]" and U holds "Writer: Critic:": a call of
//   "stop_feedback";
// - otherwise the text "{first word of S}: {R}", where R is the content of the last tool message
//   when there is one, else U, streamed in two deltas.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "testing/http_server.h"

namespace kestrova::testing {

class EchoChatServer {
  public:
    EchoChatServer();

    bool start() { return server_.start(); }
    void stop() { server_.stop(); }

    // "http://127.0.0.1:<port>/v1", ready to be a provider's base URL.
    std::string base_url() const { return server_.base_url() + "/v1"; }

    // Waited before each answer (a slow model).
    void set_delay(std::chrono::milliseconds delay) { delay_ms_.store(delay.count()); }

    std::size_t request_count() const { return server_.request_count(); }
    std::vector<RecordedRequest> requests() const { return server_.requests(); }
    LoopbackServer& server() { return server_; }

    // The answer the rules give for one request body (also used to check expectations).
    static std::string answer_body(const std::string& request_body);

  private:
    LoopbackServer server_;
    std::atomic<long long> delay_ms_{0};
};

}  // namespace kestrova::testing
