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

namespace kestrova::testing {

using Script = std::function<std::expected<agents::AgentResult, agents::AgentError>(
    const agents::AgentInput&)>;
// A script that also sees the stop the agent was run with.
using StopScript = std::function<std::expected<agents::AgentResult, agents::AgentError>(
    const agents::AgentInput&, std::stop_token)>;

// The text is copied into content before it is moved into the payload; the other order would leave
// content without it.
inline agents::AgentResult reply(std::string text, bool is_stop = false) {
    agents::AgentResult r;
    r.content = text;
    r.payload.text = std::move(text);
    r.is_stop = is_stop;
    return r;
}

// An agent whose runs are answered by a script while its inputs, prompts and counts are kept for
// the test to read. The mutex guards the two lists, the counters are atomic, and the config is
// written only in the constructor, so its getters need no lock.
class FakeAgent final : public agents::BaseAgent {
  public:
    // Wraps the one-argument script in one that ignores the stop token, so run_input has a single
    // kind of script to call.
    FakeAgent(std::string id, std::string name, Script script, std::string system_prompt = "")
        : FakeAgent(
              std::move(id), std::move(name),
              StopScript([script = std::move(script)](const agents::AgentInput& in,
                                                      std::stop_token) { return script(in); }),
              std::move(system_prompt)) {}
    FakeAgent(std::string id, std::string name, StopScript script, std::string system_prompt = "")
        : script_(std::move(script)) {
        config_.id = agents::AgentId(std::move(id));
        config_.name = std::move(name);
        config_.system_prompt = std::move(system_prompt);
    }

    const agents::AgentId& id() const override { return config_.id; }
    const std::string& name() const override { return config_.name; }
    const agents::AgentConfig& config() const override { return config_; }

    [[nodiscard]] std::expected<agents::AgentResult, agents::AgentError> run_input(
        agents::AgentInput input, std::stop_token stop = {}) override {
        {
            // The lock covers only the recording. The script runs without it, so it may block on a
            // Gate or call inputs() without a deadlock. Runs on several threads can be inside the
            // script at once, so whatever it captures must allow that.
            std::lock_guard lock(mu_);
            inputs_.push_back(input);
        }
        // Counted before the script runs, so failed and still waiting runs count too. As the input
        // is stored first, a test that sees calls() reach n finds at least n inputs.
        calls_.fetch_add(1);
        return script_(input, std::move(stop));
    }
    // Only recorded: config().system_prompt keeps the value from the constructor.
    void set_runtime_system_prompt(std::string prompt) override {
        std::lock_guard lock(mu_);
        runtime_prompts_.push_back(std::move(prompt));
    }
    void clear_memory() override { clears_.fetch_add(1); }

    // Returns a copy made under the lock, so the test can go through it while other runs add
    // inputs.
    std::vector<agents::AgentInput> inputs() const {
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
    agents::AgentConfig config_;
    StopScript script_;
    mutable std::mutex mu_;
    std::vector<agents::AgentInput> inputs_;
    std::vector<std::string> runtime_prompts_;
    std::atomic<int> calls_{0};
    std::atomic<int> clears_{0};
};

// An agent that answers with a fixed text.
inline std::shared_ptr<FakeAgent> says(const std::string& id, const std::string& text,
                                       bool is_stop = false) {
    return std::make_shared<FakeAgent>(id, id, [text, is_stop](const agents::AgentInput&) {
        return std::expected<agents::AgentResult, agents::AgentError>(reply(text, is_stop));
    });
}

// An agent that answers with its input text, prefixed.
inline std::shared_ptr<FakeAgent> echoes(const std::string& id) {
    // The nesting shows the order of a chain: input "hi" through "a" and then "b" gives
    // "b(a(hi))".
    return std::make_shared<FakeAgent>(id, id, [id](const agents::AgentInput& in) {
        return std::expected<agents::AgentResult, agents::AgentError>(
            reply(id + "(" + in.text + ")"));
    });
}

// Each run returns the message as an error value, not an exception, and it still counts in calls()
// and inputs().
inline std::shared_ptr<FakeAgent> fails(const std::string& id, const std::string& message) {
    return std::make_shared<FakeAgent>(id, id, [message](const agents::AgentInput&) {
        return std::expected<agents::AgentResult, agents::AgentError>(
            std::unexpected(agents::AgentError::other(message)));
    });
}

// One line per event: "Type node_id node_type [step]".
inline std::vector<std::string> trace_of(const RecordingCallback& recording) {
    // Some events add more to their line: a failed step 2 with error "boom" ends in " 2 boom", and
    // the first of three loop iterations ends in " 1/3". Lines keep the recorder's order, so a
    // test can compare whole runs.
    std::vector<std::string> out;
    for (const auto& e : recording.events()) {
        std::string line =
            std::string(e.type_name()) + " " + e.node_id().str() + " " + e.node_type();
        if (auto s = e.get_if<agents::CallbackEvent::PipelineStepStart>())
            line += " " + std::to_string(s->step);
        if (auto s = e.get_if<agents::CallbackEvent::PipelineStepDone>())
            line += " " + std::to_string(s->step);
        if (auto s = e.get_if<agents::CallbackEvent::PipelineStepError>()) {
            line += " " + std::to_string(s->step) + " " + s->error;
        }
        if (auto s = e.get_if<agents::CallbackEvent::PipelineError>()) line += " " + s->error;
        if (auto s = e.get_if<agents::CallbackEvent::FeedbackLoopIteration>()) {
            line += " " + std::to_string(s->iteration) + "/" + std::to_string(s->max_iterations);
        }
        out.push_back(std::move(line));
    }
    return out;
}

// A gate a test opens once; agents wait on it.
class Gate {
  public:
    // There is no way to close the gate again, so a wait that starts after this returns at once.
    // notify_all releases every waiting agent, not just one.
    void open() {
        std::lock_guard lock(mu_);
        open_ = true;
        cv_.notify_all();
    }
    void wait() {
        std::unique_lock lock(mu_);
        // The predicate handles both a gate already open and a spurious wakeup. This wait has no
        // time limit, so a test that never opens the gate hangs; wait_for gives up instead.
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
    // Sets the callbacks on the finished pipeline. GoogleTest runs SetUp before the test body, so
    // a pipeline built there gets a manager that already has the recorder.
    Pipeline build(const std::string& name, const std::string& id) {
        Pipeline p(name, "");
        p.set_id(id);
        p.base().callbacks = callbacks;
        return p;
    }
    agents::CallbackManager callbacks;
    std::shared_ptr<RecordingCallback> rec = std::make_shared<RecordingCallback>();
    // A fixture that overrides SetUp has to call this one, or rec is never registered and stays
    // empty.
    void SetUp() override { callbacks.register_callback(rec); }
};

}  // namespace kestrova::testing
