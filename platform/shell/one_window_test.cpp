// The one-window lock between starts: a second start finds the first and is answered by it; the
// folder is free again once the first has gone, also when it was killed without a word.
#include "platform/shell/one_window.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/scratch_dir.h"

namespace kestrova::platform::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Answer = OneWindow::Answer;

OneWindow claimed(const fs::path& folder) {
    auto w = OneWindow::claim(folder);
    EXPECT_TRUE(w.has_value()) << w.error();
    return std::move(*w);
}

// What a holder was asked: the startup ids, in order.
struct Asked {
    std::mutex mu;
    std::vector<std::string> ids;
    void add(const std::string& id) {
        std::lock_guard lock(mu);
        ids.push_back(id);
    }
    std::vector<std::string> all() {
        std::lock_guard lock(mu);
        return ids;
    }
};

TEST(OneWindow, TheFirstStartHoldsTheFolderAndAnswersTheNext) {
    testing::ScratchDir dir;
    const fs::path folder = dir.path() / "made" / "here";
    OneWindow first = claimed(folder);
    ASSERT_TRUE(first.holds());
    struct stat st {};
    ASSERT_EQ(::stat((folder / "window.sock").c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    Asked asked;
    std::atomic<Answer> state{Answer::Presented};
    first.serve([&](const std::string& id) {
        asked.add(id);
        return state.load();
    });
    OneWindow second = claimed(folder);
    EXPECT_FALSE(second.holds());
    // The launcher's id travels as printable text only; a line break cannot end the request early.
    // A window that could not be shown in time is not reported as shown, nor as ending: the asker
    // is told nothing, at once.
    const struct {
        std::string id;
        std::string received;
        Answer state;
    } cases[] = {
        {"", "", Answer::Presented},
        {"launcher-42_TIME1234", "launcher-42_TIME1234", Answer::Presented},
        {"a b\nclosing\tc", "abclosingc", Answer::Presented},
        {"unshown", "unshown", Answer::None},
        {"late", "late", Answer::Closing},
    };
    std::vector<std::string> want;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        state = c.state;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(second.ask_to_present(c.id, 30s), c.state);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
        want.push_back(c.received);
    }
    EXPECT_EQ(asked.all(), want);
    EXPECT_FALSE(second.holds());
}

// A start made while the first is still starting is answered once the first serves.
TEST(OneWindow, ARequestMadeBeforeTheHolderServesIsAnsweredWhenItDoes) {
    testing::ScratchDir dir;
    OneWindow first = claimed(dir.path());
    Asked asked;
    std::thread late([&] {
        std::this_thread::sleep_for(300ms);
        first.serve([&](const std::string& id) {
            asked.add(id);
            return Answer::Presented;
        });
    });
    OneWindow second = claimed(dir.path());
    EXPECT_EQ(second.ask_to_present("early", 5s), Answer::Presented);
    late.join();
    EXPECT_EQ(asked.all(), std::vector<std::string>{"early"});
}

// A holder that never serves leaves the asking start without an answer, within its limit.
TEST(OneWindow, AHolderThatDoesNotAnswerLeavesTheAskerWithNone) {
    testing::ScratchDir dir;
    OneWindow first = claimed(dir.path());
    OneWindow second = claimed(dir.path());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(second.ask_to_present("", 400ms), Answer::None);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_FALSE(second.wait_to_hold(200ms));
}

// The folder goes to the waiting start as soon as the holder has ended, and the new holder answers
// the starts after it.
TEST(OneWindow, AWaitingStartTakesOverWhenTheHolderEnds) {
    testing::ScratchDir dir;
    auto first = std::make_unique<OneWindow>(claimed(dir.path()));
    first->serve([](const std::string&) { return Answer::Closing; });
    OneWindow second = claimed(dir.path());
    ASSERT_EQ(second.ask_to_present("", 5s), Answer::Closing);
    std::thread ends([&] {
        std::this_thread::sleep_for(300ms);
        first.reset();
    });
    EXPECT_TRUE(second.wait_to_hold(10s));
    ends.join();
    ASSERT_TRUE(second.holds());
    second.serve([](const std::string&) { return Answer::Presented; });
    OneWindow third = claimed(dir.path());
    EXPECT_FALSE(third.holds());
    EXPECT_EQ(third.ask_to_present("", 5s), Answer::Presented);
}

// A holder killed outright leaves its socket file behind; the lock went with the process, so the
// next start holds the folder and answers on a socket of its own.
TEST(OneWindow, AKilledHolderLeavesTheFolderFree) {
    testing::ScratchDir dir;
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[0]);
        auto w = OneWindow::claim(dir.path());
        const char held = w && w->holds() ? 'y' : 'n';
        (void)!::write(ready[1], &held, 1);
        for (;;) ::pause();
    }
    ::close(ready[1]);
    char held = 0;
    ASSERT_EQ(::read(ready[0], &held, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(held, 'y');
    {
        OneWindow blocked = claimed(dir.path());
        EXPECT_FALSE(blocked.holds());
    }
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(fs::exists(dir.path() / "window.sock"));

    OneWindow next = claimed(dir.path());
    ASSERT_TRUE(next.holds());
    next.serve([](const std::string&) { return Answer::Presented; });
    OneWindow later = claimed(dir.path());
    EXPECT_EQ(later.ask_to_present("", 5s), Answer::Presented);
}

TEST(OneWindow, AFolderThatCannotBeMadeIsAnError) {
    testing::ScratchDir dir;
    const fs::path file = dir.path() / "a-file";
    { std::ofstream(file) << "x"; }
    auto w = OneWindow::claim(file / "below");
    ASSERT_FALSE(w.has_value());
    EXPECT_NE(w.error().find((file / "below").string()), std::string::npos) << w.error();
}

}  // namespace
}  // namespace kestrova::platform::shell
