#pragma once

// A small real tool for tests that run an agent against a model server: "upper" gives back the
// "text" argument in capitals, and refuses arguments without one.

#include <cctype>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/json.h"
#include "sdk/tools_manager/tool.h"

namespace kestrova::testing {

class UpperTool : public sdk::Tool {
  public:
    std::string_view id() const override { return "upper"; }
    std::string_view name() const override { return "upper"; }
    std::string_view description() const override { return "upper-cases a text"; }
    nlohmann::json schema() const override {
        return nlohmann::json::parse(
            R"({"type":"function","function":{"name":"upper","description":"upper-cases",)"
            R"("parameters":{"type":"object","properties":{"text":{"type":"string"}}}}})");
    }
    [[nodiscard]] std::expected<std::string, sdk::ToolError> execute(
        std::string_view arguments) override {
        auto args = platform::json::parse(arguments);
        if (!args || !args->contains("text"))
            return std::unexpected(sdk::ToolError::execution_failed("no text given"));
        std::string text = (*args)["text"].get<std::string>();
        for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return text;
    }
};

}  // namespace kestrova::testing
