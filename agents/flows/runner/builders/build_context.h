// What the flow runner hands to every builder while it builds one run's tree: shares of the
// run's services. It lives only for the build.
#pragma once

#include <memory>
#include <optional>
#include <stop_token>

#include "agents/agent/conversation_memory.h"
#include "agents/agent/relay_types.h"
#include "agents/agent/worn.h"
#include "agents/callbacks/callback_manager.h"
#include "agents/flows/runner/context_resolver.h"
#include "llm_core/manager.h"
#include "sdk/tools_manager/tools_manager.h"

namespace kestrova::agents {

struct BuildContext {
    const llm::LlmProviderManager& providers;
    const sdk::ToolsManager& tools;
    CallbackManager callbacks;
    const ContextResolver& resolver;
    // The run's stop source; without one (std::nostopstate) the run cannot be stopped.
    std::stop_source cancel{std::nostopstate};
    std::shared_ptr<TurnExecutor> turn_executor;
    std::shared_ptr<MemoryWear> memory_wear;
    std::optional<Conversations> conversations;
    bool verbose = false;
};

}  // namespace kestrova::agents
