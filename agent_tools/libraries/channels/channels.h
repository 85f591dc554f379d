#pragma once

// The channel network at the cloud: every message belongs to one channel, addressed by a
// channel type and a platform id. A tool call finds its channel from the execution context;
// channel_post posts, channel_read reads (what is new, or the history). Every request goes
// through the cloud JSON caller under "/api/v1/channels".

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent_tools/libraries/server_door.h"
#include "agent_tools/registry/catalog.h"
#include "agent_tools/registry/tool_trait.h"

namespace kestrova::tools::channels {

struct Channel {
    std::string channel_type;
    std::string platform_id;
};

// The channel of the call's context: its conversation, else its shared channel, else its task;
// none when the context names none of them (a post then goes to the project channel).
std::optional<Channel> route(const ExecutionContext& ctx);

// Joins the context's shared channel (from its start) for the agent; nothing without one.
[[nodiscard]] ToolResult<void> join_shared(const ExecutionContext& ctx, const std::string& agent);

// GET "/api/v1/channels" + path with the query, under the label.
[[nodiscard]] ToolResult<Json> call(std::string_view label, std::string_view path,
                                    const Query& query);

// Where a message was said, for example "in this conversation" or "in shared channel \"ops\"".
std::string place(const Json& record, const std::optional<std::string>& conversation_id,
                  const std::optional<std::string>& title);

// The agent a channel tool acts for: the context's agent id as it is, else the memory client's.
[[nodiscard]] ToolResult<std::string> agent_id(const ExecutionContext& ctx);

// Registers channel_post, then channel_read (without a title lookup).
void register_channel_tools(ToolRegistry& registry);

class ChannelPostTool final : public Tool {
  public:
    ToolMetadata metadata() const override;
    [[nodiscard]] ToolResult<Json> execute(Json params, const ExecutionContext& ctx) const override;
};

// A conversation's title by the workspace root and its id; called from any thread.
using TitleLookup =
    std::function<std::optional<std::string>(const std::filesystem::path&, const std::string&)>;
using Titles = std::map<std::string, std::string>;

class ChannelReadTool final : public Tool {
  public:
    explicit ChannelReadTool(std::shared_ptr<const TitleLookup> lookup = nullptr)
        : lookup_(std::move(lookup)) {}

    ToolMetadata metadata() const override;
    [[nodiscard]] ToolResult<Json> execute(Json params, const ExecutionContext& ctx) const override;

    // The titles of the other conversations the messages come from.
    Titles titles(const ExecutionContext& ctx, const Json& messages) const;

  private:
    std::shared_ptr<const TitleLookup> lookup_;
};

// One message as the model reads it: a header line and its text.
std::string render_message(const Json& message, const std::optional<std::string>& conversation_id,
                           const std::string& agent, const Titles& titles);

// The machine's offset from UTC now: "+02:00", "-05:30", with ":SS" only when it has seconds.
std::string zone();

}  // namespace kestrova::tools::channels
