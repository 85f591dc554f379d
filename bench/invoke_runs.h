#pragma once

// Flow runs started through the program's invoke handler, as the page starts them, for the
// benchmarks of the run lanes: a page that counts what reaches it, and the handler over a
// temporary HOME whose providers file names one provider, "bench". Header-only.

#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "desktop/commands.h"
#include "desktop/composer/composer.h"
#include "testing/scratch_dir.h"

namespace kestrova::bench {

// Counts the messages of every channel; notes when the model first streams and when the run
// ends; can act (stop the run, say) from inside a message.
class CountingPage : public platform::shell::ChannelTarget {
  public:
    using Clock = std::chrono::steady_clock;

    std::function<void(const nlohmann::json&)> on_message;

    bool deliver_channel(uint64_t, std::string text) override {
        const nlohmann::json m = nlohmann::json::parse(text);
        if (on_message) on_message(m);
        std::lock_guard lock(mu_);
        ++count_;
        if (m["type"] == "RunResult" || m["type"] == "RunError") {
            ended_at_ = Clock::now();
            ended_ = true;
            cv_.notify_all();
        }
        if (m["type"] == "LlmDelta" && !streaming_) {
            streaming_ = true;
            cv_.notify_all();
        }
        return true;
    }
    void reset() {
        std::lock_guard lock(mu_);
        count_ = 0;
        ended_ = false;
        streaming_ = false;
    }
    // When the run's end reached the page.
    Clock::time_point wait_end() {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return ended_; });
        return ended_at_;
    }
    void wait_streaming() {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return streaming_ || ended_; });
    }
    size_t count() {
        std::lock_guard lock(mu_);
        return count_;
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    size_t count_ = 0;
    bool ended_ = false;
    bool streaming_ = false;
    Clock::time_point ended_at_;
};

// The program's invoke handler over a fresh HOME (named after `prefix`, removed at the end);
// open() points the provider "bench" at a model server and builds the handler.
class InvokeRuns {
  public:
    explicit InvokeRuns(const std::string& prefix) : home(prefix) {
        setenv("HOME", home.path().c_str(), 1);
    }

    void open(const std::string& base_url) {
        testing::write_file(
            home / ".kestrova" / "USER" / "providers.json",
            nlohmann::json::array(
                {nlohmann::json{{"kind", "bench"}, {"base_url", base_url}, {"api_key", "k"}}})
                .dump());
        state = std::make_shared<desktop::ManagedState>();
        handler = desktop::invoke_handler(state);
    }

    // A call whose answer's payload goes to `answer`.
    platform::shell::Invocation invocation(const std::string& command, nlohmann::json body,
                                           std::shared_ptr<std::promise<std::string>> answer) {
        platform::shell::Invocation inv;
        inv.command = command;
        inv.body.json = std::move(body);
        inv.page = page;
        inv.responder =
            platform::shell::Responder([answer](platform::shell::ReplyKind, std::string payload) {
                answer->set_value(std::move(payload));
            });
        return inv;
    }
    // Calls `command` and waits for its answer's payload.
    std::string call(const std::string& command, nlohmann::json body) {
        auto answer = std::make_shared<std::promise<std::string>>();
        auto future = answer->get_future();
        auto inv = invocation(command, std::move(body), answer);
        handler(inv);
        return future.get();
    }
    // Starts a run on a new channel of a fresh count; gives the run id.
    std::string start_run(nlohmann::json body) {
        page->reset();
        body["onEvent"] = "kestrova-channel:" + std::to_string(++channel);
        return nlohmann::json::parse(call("composer_start_flow_run", std::move(body)));
    }
    void wait_idle() {
        while (state->composer->runs->size() != 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // One run an iteration, started by `start` and waited for to its end: the events that reached
    // the page, per second and per run.
    template <class Start>
    void count_run_events(benchmark::State& st, Start start) {
        size_t events = 0;
        for (auto _ : st) {
            start();
            page->wait_end();
            events += page->count();
            wait_idle();
        }
        st.counters["events/s"] =
            benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
        st.counters["events/run"] =
            static_cast<double>(events) / static_cast<double>(st.iterations());
    }

    testing::ScratchDir home;
    std::shared_ptr<desktop::ManagedState> state;
    platform::shell::InvokeHandler handler;
    std::shared_ptr<CountingPage> page = std::make_shared<CountingPage>();
    uint64_t channel = 0;
};

// The outside anchor: curl posting "{}" to `url` and reading the event stream to its end, once an
// iteration; its "data:" lines counted as events per second.
inline void curl_reads_events(benchmark::State& st, const std::string& url) {
    const std::string command =
        "curl -sN -X POST -H 'Content-Type: application/json' -d '{}' " + url;
    size_t events = 0;
    for (auto _ : st) {
        FILE* p = popen(command.c_str(), "r");
        if (p == nullptr) {
            st.SkipWithError("curl cannot start");
            return;
        }
        char line[4096];
        while (fgets(line, sizeof line, p) != nullptr)
            events += std::string_view(line).starts_with("data:");
        pclose(p);
    }
    st.counters["events/s"] =
        benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
}

}  // namespace kestrova::bench
