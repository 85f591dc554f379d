#pragma once

// Agents run against a model server on loopback: the provider set that reaches it, and the
// fixture of the tests that run agents or flows against one.

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "agents/callbacks/callback_manager.h"
#include "llm_core/manager.h"
#include "sdk/llm_providers/llm_providers.h"
#include "sdk/tools_manager/tools_manager.h"
#include "testing/recording_callback.h"
#include "testing/upper_tool.h"

namespace kestrova::testing {

// Providers holding one, "local": the OpenAI-compatible endpoint at `base_url`.
inline llm::LlmProviderManager local_providers(const std::string& base_url,
                                               const std::string& model = "test-model",
                                               const std::string& key = "sk-test") {
    llm::LlmProviderManager providers;
    sdk::register_provider(providers, {"local", base_url, key, model});
    return providers;
}

// A started `Server`, tools holding "upper", and callbacks whose every event a recorder keeps.
template <class Server>
class LoopbackModelTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(server.start());
        callbacks.register_callback(recorder);
        tools.register_tool(std::make_shared<UpperTool>());
    }

    Server server;
    sdk::ToolsManager tools;
    agents::CallbackManager callbacks;
    std::shared_ptr<RecordingCallback> recorder = std::make_shared<RecordingCallback>();
};

}  // namespace kestrova::testing
