#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_map>

#include "agents/agent/conversation_memory.h"
#include "agents/flows/store.h"
#include "agents/types/id.h"

namespace kestrova::desktop {

// The per-user folder: the home folder (HOME, else the account entry) joined with ".kestrova",
// or ".kestrova" below the working directory when no home is known. Creates nothing.
std::filesystem::path kestrova_home();

// The runs that can still be stopped, by run id. A run's entry holds its stop source, whose token
// the flow runner hands down to every step, model stream and tool call of the run. Shared with
// every run task, which removes its own entry when it has sent its end event. The lock is never
// held across a wait.
class RunTable {
  public:
    // Lists a run before its task starts, so a stop can reach it from then on.
    void insert(const agents::RunId& run_id, std::stop_source stop);
    // Removes the entry, then asks its stop source to stop. False (and nothing changed) for an
    // id not listed: never started, finished, or already stopped.
    bool stop(const agents::RunId& run_id);
    // The run task's own removal at its end; nothing when a stop removed it first.
    void remove(const agents::RunId& run_id);
    bool contains(const agents::RunId& run_id) const;
    std::size_t size() const;

  private:
    mutable std::mutex mu_;
    std::unordered_map<agents::RunId, std::stop_source> runs_;
};

// The composer's state for the whole life of the program: the two flow stores, the runs that
// can be stopped and the conversations kept per flow. Creating it touches no file.
class ComposerState {
  public:
    ComposerState();
    // Stores over `<home>/flows` and `<home>/flows/.autosave`.
    explicit ComposerState(std::filesystem::path home);

    // The per-user folder the stores live in; the provider files are read below it too.
    std::filesystem::path home;
    agents::FsFlowStore flows;
    agents::FsFlowStore autosave;
    std::shared_ptr<RunTable> runs = std::make_shared<RunTable>();

    // The conversations of one flow id, made empty on first use; the same store for every run
    // of the flow until forget_conversations drops it.
    agents::Conversations conversations_for(const std::string& flow_id);
    void forget_conversations(const std::string& flow_id);

  private:
    std::mutex conversations_mu_;
    std::map<std::string, agents::Conversations, std::less<>> conversations_;
};

}  // namespace kestrova::desktop
