/*
 * Exercises delivery of events through a manager: order, duplicates, shared copies, throwing
 * listeners, stop tokens and threads. Small listeners write down what reaches them, and the tests
 * compare that record after emitting. Emit runs listeners on the calling thread, so a
 * single-threaded test can read the record as soon as emit returns. The two threaded tests join
 * their threads before they check what was recorded.
 */
#include "agents/callbacks/callback_manager.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "testing/recording_callback.h"

namespace kestrova::agents {
namespace {

// Writes "tag:type" into a log that several listeners share, so one vector shows the order of
// calls across listeners. The log has no lock, so this suits tests that emit from one thread.
class Tagging : public Callback {
  public:
    Tagging(std::string tag, std::shared_ptr<std::vector<std::string>> log)
        : tag_(std::move(tag)), log_(std::move(log)) {}
    void on_event(const CallbackEvent& event) override {
        log_->push_back(tag_ + ":" + std::string(event.type_name()));
    }

  private:
    std::string tag_;
    std::shared_ptr<std::vector<std::string>> log_;
};

TEST(CallbackManagerTest, EmitWithoutListenersReturns) {
    CallbackManager manager;
    // With no listeners the delivery loop has nothing to run; the omitted token is a default one,
    // which cannot report a stop.
    manager.emit(CallbackEvent::BeforeLlmCall{NodeId("a"), "agent", 0});
    EXPECT_EQ(manager.size(), 0u);
}

TEST(CallbackManagerTest, RegistrationOrderAndDuplicates) {
    auto log = std::make_shared<std::vector<std::string>>();
    CallbackManager manager;
    auto first = std::make_shared<Tagging>("1", log);
    manager.register_callback(first);
    manager.register_callback(std::make_shared<Tagging>("2", log));
    // The same pointer goes in a second time and the list does not filter it, so "1" appears both
    // before and after "2".
    manager.register_callback(first);
    manager.emit(CallbackEvent::PipelineStart{NodeId("p"), "pipeline", "x"});
    EXPECT_EQ(*log,
              (std::vector<std::string>{"1:PipelineStart", "2:PipelineStart", "1:PipelineStart"}));
}

TEST(CallbackManagerTest, CopiesShareListeners) {
    CallbackManager manager;
    // The copy is taken while the list is still empty. The recorder joins through the copy and the
    // event goes out through the original, so it can arrive only if both hold the same state.
    CallbackManager copy = manager;
    auto recorder = std::make_shared<testing::RecordingCallback>();
    copy.register_callback(recorder);
    manager.emit(CallbackEvent::BeforeLlmCall{NodeId("a"), "agent", 0});
    EXPECT_EQ(recorder->types(), (std::vector<std::string>{"BeforeLlmCall"}));
}

TEST(CallbackManagerTest, ThrowingListenerDoesNotStopDelivery) {
    class Throwing : public Callback {
      public:
        void on_event(const CallbackEvent&) override { throw std::runtime_error("closed"); }
    };
    CallbackManager manager;
    // The throwing listener goes first, so the recorder is reached only if emit swallows the
    // exception and carries on with its loop.
    manager.register_callback(std::make_shared<Throwing>());
    auto recorder = std::make_shared<testing::RecordingCallback>();
    manager.register_callback(recorder);
    manager.emit(CallbackEvent::BeforeLlmCall{NodeId("a"), "agent", 0});
    EXPECT_EQ(recorder->size(), 1u);
}

// Events of stopped work reach no listener; a stop during a delivery holds the event back from
// the listeners after the one that was running.
TEST(CallbackManagerTest, StoppedWorkReportsNothing) {
    class StopsOnFirst : public Callback {
      public:
        // Keeps a reference, so the stop source has to outlive the listener.
        explicit StopsOnFirst(std::stop_source& src) : src_(src) {}
        void on_event(const CallbackEvent&) override { src_.request_stop(); }

      private:
        std::stop_source& src_;
    };
    auto log = std::make_shared<std::vector<std::string>>();
    std::stop_source src;
    CallbackManager manager;
    manager.register_callback(std::make_shared<Tagging>("1", log));
    manager.register_callback(std::make_shared<StopsOnFirst>(src));
    // Stands behind the stopping listener. Emit checks the token before each call, so the first
    // event logs "1", then the stop is requested, and "2" is skipped.
    manager.register_callback(std::make_shared<Tagging>("2", log));
    manager.emit(CallbackEvent::BeforeLlmCall{NodeId("a"), "agent", 0}, src.get_token());
    EXPECT_EQ(*log, std::vector<std::string>{"1:BeforeLlmCall"});
    // The token is already stopped here, so emit returns before it reaches a listener and the log
    // stays at one entry.
    manager.emit(CallbackEvent::AfterLlmCall{}, src.get_token());
    EXPECT_EQ(log->size(), 1u);
    // Events with no token, or another one, still go everywhere.
    manager.emit(CallbackEvent::PipelineStart{NodeId("p"), "pipeline", "x"});
    // One earlier entry plus "1" and "2" from the emit without a token makes 3.
    EXPECT_EQ(log->size(), 3u);
}

// A listener registered while an emit is in progress does not see that event
// (registration waits for the delivery to finish) but sees later ones.
TEST(CallbackManagerTest, RegisterDuringEmitWaitsForDelivery) {
    class Blocking : public Callback {
      public:
        void on_event(const CallbackEvent&) override {
            // Set from inside on_event, while emit holds its shared lock. Once the test sees it, a
            // registration has to wait.
            entered.store(true);
            std::unique_lock lock(mu);
            // The predicate covers a release that comes before the wait starts: the wait then
            // returns at once, and no notification is needed.
            cv.wait(lock, [&] { return release; });
        }
        std::atomic<bool> entered{false};
        std::mutex mu;
        std::condition_variable cv;
        bool release = false;
    };
    CallbackManager manager;
    auto blocking = std::make_shared<Blocking>();
    manager.register_callback(blocking);
    std::jthread emitter([&] {
        manager.emit(CallbackEvent::BeforeLlmCall{NodeId("a"), "agent", 0});
    });
    while (!blocking->entered.load()) std::this_thread::yield();

    auto late = std::make_shared<testing::RecordingCallback>();
    std::atomic<bool> registered{false};
    // Runs on its own thread because register_callback blocks until the emit ends; on the test
    // thread it would keep the release below from being reached.
    std::jthread registrar([&] {
        manager.register_callback(late);
        registered.store(true);
    });
    {
        std::lock_guard lock(blocking->mu);
        blocking->release = true;
    }
    blocking->cv.notify_all();
    emitter.join();
    registrar.join();
    EXPECT_TRUE(registered.load());
    // Whichever way the threads were scheduled, the registration got the exclusive lock only after
    // the first emit had left its loop.
    EXPECT_EQ(late->size(), 0u);
    blocking->release = true;
    manager.emit(CallbackEvent::BeforeLlmCall{NodeId("a"), "agent", 1});
    EXPECT_EQ(late->size(), 1u);
}

TEST(CallbackManagerTest, ConcurrentEmitsAllArrive) {
    CallbackManager manager;
    auto recorder = std::make_shared<testing::RecordingCallback>();
    manager.register_callback(recorder);
    {
        // The vector of jthreads lives in its own block: leaving it joins all four producers, so
        // the checks below read a finished record of 4 x 100 events.
        std::vector<std::jthread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&manager, t] {
                for (std::uint32_t i = 0; i < 100; ++i) {
                    manager.emit(
                        CallbackEvent::BeforeLlmCall{NodeId(std::to_string(t)), "agent", i});
                }
            });
        }
    }
    ASSERT_EQ(recorder->size(), 400u);
    // Within one producer the order is kept.
    for (int t = 0; t < 4; ++t) {
        // The next step expected from producer t. Events of the other producers may lie in between
        // and are skipped, so steps 0 to 99 must appear in rising order and leave the counter at
        // 100.
        std::uint32_t next = 0;
        for (const auto& event : recorder->events()) {
            const auto* e = event.get_if<CallbackEvent::BeforeLlmCall>();
            if (e && e->node_id.str() == std::to_string(t)) {
                EXPECT_EQ(e->step, next++);
            }
        }
        EXPECT_EQ(next, 100u);
    }
}

}  // namespace
}  // namespace kestrova::agents
