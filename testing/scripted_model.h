#pragma once

// The fixture of tests that run agents or flows against a scripted model: the provider "p",
// and callbacks whose every event a recorder keeps.

#include <memory>

#include <gtest/gtest.h>

#include "agents/callbacks/callback_manager.h"
#include "llm_core/manager.h"
#include "testing/recording_callback.h"
#include "testing/scripted_provider.h"

namespace kestrova_agents::testing {

class ScriptedModelTest : public ::testing::Test {
  protected:
    ScriptedModelTest() { callbacks.register_callback(recorder); }

    // Providers holding only `provider`.
    kestrova_llm_core::manager::LlmProviderManager scripted_providers() const {
        kestrova_llm_core::manager::LlmProviderManager providers;
        providers.register_provider(provider);
        return providers;
    }

    std::shared_ptr<ScriptedProvider> provider = std::make_shared<ScriptedProvider>("p");
    kestrova_agents::callbacks::callback_manager::CallbackManager callbacks;
    std::shared_ptr<kestrova_agents::callbacks::testing::RecordingCallback> recorder =
        std::make_shared<kestrova_agents::callbacks::testing::RecordingCallback>();
};

}  // namespace kestrova_agents::testing
