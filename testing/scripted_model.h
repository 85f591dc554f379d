#pragma once

// The fixture of tests that run agents or flows against a scripted model: the provider "p",
// and callbacks whose every event a recorder keeps.

#include <memory>

#include <gtest/gtest.h>

#include "agents/callbacks/callback_manager.h"
#include "llm_core/manager.h"
#include "testing/recording_callback.h"
#include "testing/scripted_provider.h"

namespace kestrova::testing {

class ScriptedModelTest : public ::testing::Test {
  protected:
    ScriptedModelTest() { callbacks.register_callback(recorder); }

    // Providers holding only `provider`.
    llm::LlmProviderManager scripted_providers() const {
        llm::LlmProviderManager providers;
        providers.register_provider(provider);
        return providers;
    }

    std::shared_ptr<ScriptedProvider> provider = std::make_shared<ScriptedProvider>("p");
    agents::CallbackManager callbacks;
    std::shared_ptr<RecordingCallback> recorder = std::make_shared<RecordingCallback>();
};

}  // namespace kestrova::testing
