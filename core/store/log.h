#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

// Structured log events of the code index (a level, a target naming the module, one
// "message" field). The program installs no sink, so by default every event is dropped
// before its text is even built; tests install one to watch what the store reports.
namespace kestrova::core {

enum class Level { Error, Warn, Info, Debug, Trace };

struct Event {
    Level level;
    std::string target;
    std::string message;
};

using Sink = std::function<void(const Event&)>;

// Installs `sink` for the whole process (nullptr removes it).
void set_sink(std::shared_ptr<const Sink> sink);

// Whether an event of this level would reach a sink; callers skip building texts otherwise.
bool enabled(Level level);

void emit(Level level, std::string_view target, std::string message);

}  // namespace kestrova::core
