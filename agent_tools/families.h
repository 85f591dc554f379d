#pragma once

#include <cstdint>
#include <initializer_list>

#include "agent_tools/executor/context.h"
#include "agent_tools/executor/dispatcher.h"
#include "agent_tools/executor/store_handle.h"
#include "agent_tools/registry/catalog.h"

// The workspace tool families put together: the executor and the registry know tools only
// through their trait, so the one place that names every family is here, above both.
namespace kestrova::tools {

// One workspace tool family, listed in the order the families are registered.
enum class Family : std::uint8_t {
    Files,
    Code,
    Checks,
    Commands,
    Git,
    Memory,
    Whiteboard,
    Channels,
};

// The families a caller asks for. Only membership counts: however they are named, they are
// registered in the fixed order of `Family`, so a caller cannot reorder what a model sees.
class FamilySet {
  public:
    constexpr FamilySet() = default;  // no family
    constexpr FamilySet(std::initializer_list<Family> families) {
        for (Family f : families) bits_ |= bit(f);
    }
    static constexpr FamilySet all() {
        return {Family::Files, Family::Code,   Family::Checks,     Family::Commands,
                Family::Git,   Family::Memory, Family::Whiteboard, Family::Channels};
    }
    constexpr bool contains(Family f) const { return (bits_ & bit(f)) != 0; }

  private:
    static constexpr std::uint8_t bit(Family f) {
        return static_cast<std::uint8_t>(1u << static_cast<unsigned>(f));
    }
    std::uint8_t bits_ = 0;
};

// Registers the chosen workspace tools in a fixed order: files, code index, type checks,
// commands, git, memory, the whiteboard, channels. Callers that offer the task tools register
// them afterwards.
void register_workspace_tools(ToolRegistry& registry, const StoreHandle& store,
                              FamilySet families = FamilySet::all());

// An executor over `context` holding the chosen workspace tool families (all of them unless
// told otherwise).
ToolExecutor workspace_executor(ExecutionContext context, const StoreHandle& store,
                                FamilySet families = FamilySet::all());

}  // namespace kestrova::tools
