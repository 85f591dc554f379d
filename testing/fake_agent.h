// Scripted agents for pipeline tests: no model, no network. Each run calls a script with the
// run's input; the agent records what it was given.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agents/agent/base.h"
#include "agents/callbacks/callback_manager.h"
#include "testing/recording_callback.h"

namespace kestrova_agents::pipelines::testing {

using kestrova_agents::agent::base::BaseAgent;
using kestrova_agents::error::AgentError;
using kestrova_agents::types::agent::AgentConfig;
using kestrova_agents::types::agent::AgentInput;
using kestrova_agents::types::agent::AgentResult;

using Script = std::function<std::expected<AgentResult, AgentError>(const AgentInput&)>;
// A script that also sees the stop the agent was run with.
using StopScript =
    std::function<std::expected<AgentResult, AgentError>(const AgentInput&, std::stop_token)>;

inline AgentResult reply(std::string text, bool is_stop = false) {
    AgentResult r;
    r.content = text;
    r.payload.text = std::move(text);
    r.is_stop = is_stop;
    return r;
}

class FakeAgent final : public BaseAgent {
  public:
    FakeAgent(std::string id, std::string name, Script script, std::string system_prompt = "")
        : FakeAgent(std::move(id), std::move(name),
                    StopScript([script = std::move(script)](const AgentInput& in, std::stop_token) {
                        return script(in);
                    }),
                    std::move(system_prompt)) {}
    FakeAgent(std::string id, std::string name, StopScript script, std::string system_prompt = "")
        : script_(std::move(script)) {
        config_.id = kestrova_agents::types::id::AgentId(std::move(id));
        config_.name = std::move(name);
        config_.system_prompt = std::move(system_prompt);
    }

    const kestrova_agents::types::id::AgentId& id() const override { return config_.id; }
    const std::string& name() const override { return config_.name; }
    const AgentConfig& config() const override { return config_; }

    [[nodiscard]] std::expected<AgentResult, AgentError> run_input(
        AgentInput input, std::stop_token stop = {}) override {
        {
            std::lock_guard lock(mu_);
            inputs_.push_back(input);
        }
        calls_.fetch_add(1);
        return script_(input, std::move(stop));
    }
    void set_runtime_system_prompt(std::string prompt) override {
        std::lock_guard lock(mu_);
        runtime_prompts_.push_back(std::move(prompt));
    }
    void clear_memory() override { clears_.fetch_add(1); }

    std::vector<AgentInput> inputs() const {
        std::lock_guard lock(mu_);
        return inputs_;
    }
    std::vector<std::string> runtime_prompts() const {
        std::lock_guard lock(mu_);
        return runtime_prompts_;
    }
    int calls() const { return calls_.load(); }
    int clears() const { return clears_.load(); }

  private:
    AgentConfig config_;
    StopScript script_;
    mutable std::mutex mu_;
    std::vector<AgentInput> inputs_;
    std::vector<std::string> runtime_prompts_;
    std::atomic<int> calls_{0};
    std::atomic<int> clears_{0};
};

// An agent that answers with a fixed text.
inline std::shared_ptr<FakeAgent> says(const std::string& id, const std::string& text,
                                       bool is_stop = false) {
    return std::make_shared<FakeAgent>(id, id, [text, is_stop](const AgentInput&) {
        return std::expected<AgentResult, AgentError>(reply(text, is_stop));
    });
}

// An agent that answers with its input text, prefixed.
inline std::shared_ptr<FakeAgent> echoes(const std::string& id) {
    return std::make_shared<FakeAgent>(id, id, [id](const AgentInput& in) {
        return std::expected<AgentResult, AgentError>(reply(id + "(" + in.text + ")"));
    });
}

inline std::shared_ptr<FakeAgent> fails(const std::string& id, const std::string& message) {
    return std::make_shared<FakeAgent>(id, id, [message](const AgentInput&) {
        return std::expected<AgentResult, AgentError>(std::unexpected(AgentError::other(message)));
    });
}

// One line per event: "Type node_id node_type [step]".
inline std::vector<std::string> trace_of(
    const kestrova_agents::callbacks::testing::RecordingCallback& recording) {
    using kestrova_agents::callbacks::callback_events::CallbackEvent;
    std::vector<std::string> out;
    for (const auto& e : recording.events()) {
        std::string line =
            std::string(e.type_name()) + " " + e.node_id().str() + " " + e.node_type();
        if (auto s = e.get_if<CallbackEvent::PipelineStepStart>())
            line += " " + std::to_string(s->step);
        if (auto s = e.get_if<CallbackEvent::PipelineStepDone>())
            line += " " + std::to_string(s->step);
        if (auto s = e.get_if<CallbackEvent::PipelineStepError>()) {
            line += " " + std::to_string(s->step) + " " + s->error;
        }
        if (auto s = e.get_if<CallbackEvent::PipelineError>()) line += " " + s->error;
        if (auto s = e.get_if<CallbackEvent::FeedbackLoopIteration>()) {
            line += " " + std::to_string(s->iteration) + "/" + std::to_string(s->max_iterations);
        }
        out.push_back(std::move(line));
    }
    return out;
}

// A gate a test opens once; agents wait on it.
class Gate {
  public:
    void open() {
        std::lock_guard lock(mu_);
        open_ = true;
        cv_.notify_all();
    }
    void wait() {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return open_; });
    }
    // Whether the gate opened within `patience`.
    bool wait_for(std::chrono::milliseconds patience) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, patience, [&] { return open_; });
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool open_ = false;
};

// Pipelines of one kind wired to the test's callbacks, with a recorder that keeps every event.
template <class Pipeline>
class PipelineTest : public ::testing::Test {
  protected:
    Pipeline build(const std::string& name, const std::string& id) {
        Pipeline p(name, "");
        p.set_id(id);
        p.base().callbacks = callbacks;
        return p;
    }
    kestrova_agents::callbacks::callback_manager::CallbackManager callbacks;
    std::shared_ptr<kestrova_agents::callbacks::testing::RecordingCallback> rec =
        std::make_shared<kestrova_agents::callbacks::testing::RecordingCallback>();
    void SetUp() override { callbacks.register_callback(rec); }
};

}  // namespace kestrova_agents::pipelines::testing
