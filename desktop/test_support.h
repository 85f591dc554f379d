#pragma once

// What the desktop's command tests share: one call through the program's invoke handler, made as
// the page's call arrives, and its answer as the page gets it. Header-only, so that each test
// binary needs nothing more than the library it tests.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/shell/ipc.h"

namespace kestrova::desktop {

// A command's reply as the page gets it.
struct Answer {
    platform::shell::ReplyKind kind = platform::shell::ReplyKind::Error;
    std::string payload;
    nlohmann::json value() const { return nlohmann::json::parse(payload); }
};

// Hands `inv` (its responder set here) to `handler` and waits up to a minute for its one answer;
// a call the handler does not take, or one that never answers, fails the test.
inline Answer call_and_wait(const platform::shell::InvokeHandler& handler,
                            platform::shell::Invocation inv) {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    inv.responder =
        platform::shell::Responder([promise](platform::shell::ReplyKind kind, std::string payload) {
            promise->set_value(Answer{kind, std::move(payload)});
        });
    const std::string command = inv.command;
    EXPECT_TRUE(handler(inv)) << command;
    if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        ADD_FAILURE() << command << " never answered";
        return {};
    }
    return future.get();
}

}  // namespace kestrova::desktop
