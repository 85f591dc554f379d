/*
 * Turns the kind held by an AgentError into its display text.
 */
#include "agents/error.h"

#include <fmt/format.h>

namespace kestrova::agents {

namespace {

// Joins the lambdas into one callable whose overloads std::visit selects by alternative type.
template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};

}  // namespace

std::string AgentError::message() const {
    // There is no catch-all lambda, so a new kind without its own text fails to compile.
    return std::visit(
        Overloaded{
            [](const AgentNotFound& e) { return fmt::format("Agent not found: {}", e.id); },
            [](const MaxStepsExceeded& e) {
                return fmt::format("Max steps exceeded: {}", e.steps);
            },
            [](const Llm& e) { return fmt::format("LLM error: {}", e.error.to_string()); },
            [](const Tool& e) { return fmt::format("Tool error: {}", e.error.to_string()); },
            [](const Cancelled&) { return std::string("Flow cancelled"); },
            [](const Other& e) { return e.message; },
        },
        kind_);
}

}  // namespace kestrova::agents
