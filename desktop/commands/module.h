#pragma once

// What a command module declares: one record per command (its name, where it runs, how its
// arguments are read and what it does with them). The router in desktop/commands.cpp only finds
// the record by name and runs it where it says.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "desktop/state.h"
#include "platform/shell/args.h"
#include "platform/shell/ipc.h"

namespace kestrova::desktop {

using nlohmann::json;

// Where a command runs: within the call on the main thread, or moved whole into a task of the
// async runtime (which decodes its arguments there).
enum class Runs { Main, Task };

// The most bytes a call's body may hold unless its command says otherwise: arguments that are a
// few names, paths, ids and numbers, with room to spare. It is also the cap of a name that is in
// no family (the shell's own plugin calls, or a name no command has), so that no call's body is
// ever read without a bound.
inline constexpr std::uint64_t kSmallBody = std::uint64_t{1} << 20;

struct CommandRecord {
    std::string_view name;
    Runs runs = Runs::Main;
    // Decodes the arguments, then answers the invocation exactly once.
    std::function<void(platform::shell::Invocation&, const ManagedState&)> run;
    // The most bytes the call's body may hold. The shell reads no further and refuses the call
    // with "the body of <command> is larger than <cap>" before the command runs.
    std::uint64_t max_body = kSmallBody;
};

// The text with which a command whose operation is not part of this build rejects, after its
// arguments were decoded.
std::string not_available(std::string_view command);

// A record field's reader that stores what `read` decodes into `slot` (which outlives it): a
// value of the decoded type, or an optional one.
template <class Slot, class T>
std::function<std::optional<platform::shell::Detail>(const json&)> into(
    Slot& slot, platform::shell::Decoded<T> (*read)(const json&)) {
    return [&slot, read](const json& v) -> std::optional<platform::shell::Detail> {
        auto r = read(v);
        if (!r) return r.error();
        slot = std::move(*r);
        return std::nullopt;
    };
}

// The argument kinds, each read in its own way; decoded in the order they are listed.
template <class T>
struct Required {
    using value_type = T;
    std::string_view key;
    platform::shell::Decoded<T> (*read)(const json&);
    [[nodiscard]] std::expected<T, std::string> get(const platform::shell::Invocation& inv) const {
        return platform::shell::Reader(inv).required(key, read);
    }
};
template <class T>
struct Optional {
    using value_type = std::optional<T>;
    std::string_view key;
    platform::shell::Decoded<T> (*read)(const json&);
    [[nodiscard]] std::expected<std::optional<T>, std::string> get(
        const platform::shell::Invocation& inv) const {
        return platform::shell::Reader(inv).optional(key, read);
    }
};
// The page's per-call channel, passed by the text with which it identifies itself.
struct ChannelArg {
    using value_type = platform::shell::Channel;
    std::string_view key;
    [[nodiscard]] std::expected<platform::shell::Channel, std::string> get(
        const platform::shell::Invocation& inv) const;
};

// A reader of the listed arguments into a tuple; the first that fails gives the rejection and
// later ones are not looked at.
template <class... Specs>
auto arguments(Specs... specs) {
    return [=](const platform::shell::Invocation& inv)
               -> std::expected<std::tuple<typename Specs::value_type...>, std::string> {
        std::optional<std::string> failure;
        std::tuple<std::optional<typename Specs::value_type>...> slots;
        const std::tuple<Specs...> listed(specs...);
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            auto one = [&](auto& slot, const auto& spec) {
                if (failure) return;
                auto value = spec.get(inv);
                if (!value) {
                    failure = std::move(value.error());
                } else {
                    slot.emplace(std::move(*value));
                }
            };
            (one(std::get<I>(slots), std::get<I>(listed)), ...);
            (void)one;
        }
        (std::index_sequence_for<Specs...>{});
        if (failure) return std::unexpected(std::move(*failure));
        return std::apply(
            [](auto&... slot) {
                return std::tuple<typename Specs::value_type...>(std::move(*slot)...);
            },
            slots);
    };
}

inline auto no_arguments() {
    return [](const platform::shell::Invocation&) -> std::expected<std::tuple<>, std::string> {
        return {};
    };
}

// A record from an argument reader and a handler given the decoded arguments; `max_body` for a
// command that carries more than a few arguments.
template <class Read, class Handle>
CommandRecord command(std::string_view name, Runs runs, Read read, Handle handle,
                      std::uint64_t max_body = kSmallBody) {
    return CommandRecord{name, runs,
                         [read = std::move(read), handle = std::move(handle)](
                             platform::shell::Invocation& inv, const ManagedState& s) {
                             auto decoded = read(inv);
                             if (!decoded) {
                                 inv.responder.reject(std::move(decoded.error()));
                                 return;
                             }
                             handle(std::move(*decoded), inv, s);
                         },
                         max_body};
}

// Answers with the operation's value, null for one without, or its failure text.
template <class T>
void answer(platform::shell::Invocation& inv, std::expected<T, std::string> outcome) {
    if (!outcome) {
        inv.responder.reject(std::move(outcome.error()));
    } else if constexpr (std::is_void_v<T>) {
        inv.responder.resolve(json(nullptr));
    } else if constexpr (std::is_same_v<T, nlohmann::ordered_json>) {
        inv.responder.resolve_ordered(*outcome);
    } else {
        inv.responder.resolve(json(std::move(*outcome)));
    }
}

// A handler for a command whose operation this build does not carry yet.
inline auto unavailable() {
    return [](auto&&, platform::shell::Invocation& inv, const ManagedState&) {
        inv.responder.reject(not_available(inv.command));
    };
}

// The families. Each adds one more module here when its operations arrive.
std::vector<CommandRecord> token_commands();
std::vector<CommandRecord> updater_commands();
std::vector<CommandRecord> composer_commands();
std::vector<CommandRecord> machine_commands();
std::vector<CommandRecord> recorder_commands();
std::vector<CommandRecord> handoff_commands();
std::vector<CommandRecord> pixels_commands();

}  // namespace kestrova::desktop
