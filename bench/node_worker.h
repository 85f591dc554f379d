// Shared by the benchmark programs: one node process that runs a round of the outside tool each
// time it is asked (a line on its standard input; one JSON line back), so that a benchmark can
// take turns with it, ours then theirs, round after round, under the same machine load.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "bench/ratio.h"

extern char** environ;

namespace kestrova::bench {

class NodeWorker {
  public:
    // `args` after "node": the script and its arguments. The script serves rounds on request.
    explicit NodeWorker(const std::vector<std::string>& args) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0) return;
        if (::pipe2(out, O_CLOEXEC) != 0) {
            ::close(in[0]);
            ::close(in[1]);
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        std::vector<std::string> all{"node"};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        const int rc = ::posix_spawnp(&pid_, "node", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        to_ = in[1];
        from_ = out[0];
        if (rc != 0) pid_ = -1;
    }
    ~NodeWorker() {
        if (to_ >= 0) ::close(to_);  // end of input: the script leaves its loop and exits
        if (from_ >= 0) ::close(from_);
        if (pid_ > 0) {
            int status = 0;
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
        }
    }
    NodeWorker(const NodeWorker&) = delete;
    NodeWorker& operator=(const NodeWorker&) = delete;

    bool started() const { return pid_ > 0; }

    // Asks for one round and gives its JSON line, or nothing when the script failed.
    std::optional<nlohmann::json> round() {
        if (pid_ <= 0) return std::nullopt;
        const char go[] = "round\n";
        if (::write(to_, go, sizeof go - 1) != static_cast<ssize_t>(sizeof go - 1)) {
            return std::nullopt;
        }
        for (;;) {
            const auto nl = pending_.find('\n');
            if (nl != std::string::npos) {
                std::string line = pending_.substr(0, nl);
                pending_.erase(0, nl + 1);
                auto j = nlohmann::json::parse(line, nullptr, false);
                if (j.is_discarded()) continue;  // anything else the script printed
                return j;
            }
            char buf[4096];
            const ssize_t got = ::read(from_, buf, sizeof buf);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return std::nullopt;
            pending_.append(buf, static_cast<std::size_t>(got));
        }
    }

  private:
    pid_t pid_ = -1;
    int to_ = -1;
    int from_ = -1;
    std::string pending_;
};

// How the rounds of a turn-taking comparison agreed: how many there were, how many differed, and
// where the first that differed did.
struct RoundsCompared {
    std::size_t rounds = 0;
    std::size_t differing = 0;
    std::string first_difference;
};

// Takes turns for every iteration of `state`: a round of ours (`ours_round` times its own run
// into its argument and gives what it answered, or why it failed), then a round of the node
// worker (timed by the worker, its row's "ns"; what it answered, its row's "answers"). `differ`
// says where the two answers differ, or nothing when they agree. Both times go into `result` and
// together make the iteration's time. Nothing when a round failed: the benchmark is then skipped
// with the reason.
inline std::optional<RoundsCompared> take_turns_comparing_answers(
    benchmark::State& state, NodeWorker& node,
    const std::function<std::expected<nlohmann::json, std::string>(double& seconds)>& ours_round,
    const std::function<std::optional<std::string>(const nlohmann::json& ours,
                                                   const nlohmann::json& theirs)>& differ,
    Interleaved& result) {
    RoundsCompared compared;
    for (auto _ : state) {
        double ours = 0;
        const auto ours_answers = ours_round(ours);
        if (!ours_answers) {
            state.SkipWithError(ours_answers.error().c_str());
            return std::nullopt;
        }
        auto row = node.round();
        if (!row || !row->contains("answers")) {
            state.SkipWithError("node failed");
            return std::nullopt;
        }
        const double theirs =
            static_cast<double>(std::stoll((*row)["ns"].get<std::string>())) / 1e9;
        if (auto where = differ(*ours_answers, (*row)["answers"])) {
            if (compared.differing++ == 0) compared.first_difference = std::move(*where);
        }
        result.ours_s.push_back(ours);
        result.theirs_s.push_back(theirs);
        state.SetIterationTime(ours + theirs);
    }
    compared.rounds = result.ours_s.size();
    return compared;
}

}  // namespace kestrova::bench
