/*
 * Checks that runs sharing one history save only their own turns, and that prompts, summaries and
 * update events follow from the stored state. The tests keep the History pointer beside the
 * ConversationMemory built on it, so they can seed turns directly and read back what was saved.
 * Everything runs on one thread; overlapping runs are imitated by the order of the build and save
 * calls.
 */
#include "agents/agent/conversation_memory.h"

#include <thread>

#include <gtest/gtest.h>

#include "testing/recording_callback.h"

namespace kestrova::agents {
namespace {

using Json = nlohmann::json;

TEST(ConversationsTest, HistoryForSharesOneHistoryPerKey) {
    Conversations conversations;
    auto a = conversations.history_for("k");
    EXPECT_EQ(a->size(), 0u);
    Conversations copy = conversations;
    // Looked up through the copy: the append made through a must show up in b, which it would not
    // if copying duplicated the histories.
    auto b = copy.history_for("k");
    a->append(std::vector{llm::ChatMessage::user("hi")});
    EXPECT_EQ(b->size(), 1u);
    EXPECT_EQ(a.get(), b.get());
    EXPECT_NE(conversations.history_for("other").get(), a.get());
}

TEST(ConversationMemoryTest, BuildWithoutPromptHasNoSystemMessage) {
    auto history = std::make_shared<History>();
    history->append(std::vector{llm::ChatMessage::user("u0"), llm::ChatMessage::assistant("a0")});
    ConversationMemory memory("", history);
    auto built = memory.build_messages_with_content(Json("new"));
    ASSERT_EQ(built.messages.size(), 3u);
    EXPECT_EQ(built.messages[0], llm::ChatMessage::user("u0"));
    EXPECT_EQ(built.messages[2].role, llm::Role::User);
    EXPECT_EQ(built.messages[2].content, Json("new"));
    // Only u0 and a0 precede the new input, so the prefix is 2; a system message would make it 3.
    EXPECT_EQ(built.prefix, 2u);
}

TEST(ConversationMemoryTest, BuildAndSaveWithPrompt) {
    auto history = std::make_shared<History>();
    history->append(std::vector{llm::ChatMessage::user("u0"), llm::ChatMessage::assistant("a0")});
    ConversationMemory memory("sys", history);
    auto built = memory.build_messages_with_content(Json("u1"));
    ASSERT_EQ(built.messages.size(), 4u);
    EXPECT_EQ(built.messages[0], llm::ChatMessage::system("sys"));
    // sys, u0 and a0 make 3, which leaves u1 at index 3 and the a1 added below at index 4 to be
    // saved.
    EXPECT_EQ(built.prefix, 3u);
    built.messages.push_back(llm::ChatMessage::assistant("a1"));
    memory.save_to_history(built.messages, built.prefix);
    auto saved = history->snapshot();
    // Two old turns plus u1 and a1. The system message lies inside the prefix and must not reach
    // the history, or later runs would send it twice.
    ASSERT_EQ(saved.size(), 4u);
    EXPECT_EQ(saved[2].content, Json("u1"));
    EXPECT_EQ(saved[3], llm::ChatMessage::assistant("a1"));
    // A list no longer than its prefix appends nothing.
    memory.save_to_history(
        std::vector<llm::ChatMessage>(built.messages.begin(), built.messages.begin() + 3), 3);
    EXPECT_EQ(history->size(), 4u);
}

TEST(ConversationMemoryTest, RuntimePromptOverridesEvenWhenEmpty) {
    auto history = std::make_shared<History>();
    ConversationMemory memory("configured", history);
    EXPECT_EQ(memory.effective_system_prompt(), "configured");
    // The empty string counts as set: falling back to the configured prompt would put a system
    // message in front of the user message below.
    memory.set_runtime_system_prompt("");
    EXPECT_EQ(memory.effective_system_prompt(), "");
    auto built = memory.build_messages_with_content(Json("x"));
    ASSERT_EQ(built.messages.size(), 1u);
    EXPECT_EQ(built.messages[0].role, llm::Role::User);
    memory.set_runtime_system_prompt("runtime");
    EXPECT_EQ(memory.effective_system_prompt(), "runtime");
    history->append(std::vector{llm::ChatMessage::user("x")});
    memory.clear_history();
    EXPECT_EQ(history->size(), 0u);
    EXPECT_EQ(memory.effective_system_prompt(), "runtime");
}

// Another run appending to the shared history between this run's build and
// save must not shift what this run saves.
TEST(ConversationMemoryTest, SaveAppendsOwnTurnsAfterAnOverlappingRun) {
    auto history = std::make_shared<History>();
    ConversationMemory a("sys", history);
    ConversationMemory b("sys", history);
    // Both lists are built while the history is empty, so each has prefix 1 for its system
    // message.
    auto run_a = a.build_messages_with_content(Json("ua"));
    auto run_b = b.build_messages_with_content(Json("ub"));

    llm::ToolCall call{"c1", "function", {"t", "{}"}};
    llm::ChatMessage asked = llm::ChatMessage::assistant("");
    asked.tool_calls = std::vector{call};
    run_a.messages.push_back(asked);
    run_a.messages.push_back(llm::ChatMessage::tool("c1", "out"));
    run_a.messages.push_back(llm::ChatMessage::assistant("done a"));
    run_b.messages.push_back(llm::ChatMessage::assistant("done b"));

    // b saves first, so the history holds 2 messages when a saves. Slicing run_a by the history's
    // current size plus the system message would start at index 3 and lose ua and the tool
    // request; its own prefix of 1 keeps all four turns.
    b.save_to_history(run_b.messages, run_b.prefix);
    a.save_to_history(run_a.messages, run_a.prefix);
    auto saved = history->snapshot();
    ASSERT_EQ(saved.size(), 6u);
    EXPECT_EQ(saved[0].content, Json("ub"));
    EXPECT_EQ(saved[1].content, Json("done b"));
    EXPECT_EQ(saved[2].content, Json("ua"));
    EXPECT_TRUE(saved[3].tool_calls.has_value());
    EXPECT_EQ(saved[4].tool_call_id, "c1");
    EXPECT_EQ(saved[5].content, Json("done a"));
}

TEST(ConversationMemoryTest, SummaryLines) {
    // 120 bytes is the longest text kept whole, and 121 is the first length to be cut.
    const std::string exact(120, 'a');
    const std::string longer(121, 'b');
    // 119 ASCII bytes then a 3-byte character: byte 120 falls inside it.
    const std::string split = std::string(119, 'c') + "\u20ac" + "tail";
    llm::ChatMessage parts;
    parts.role = llm::Role::User;
    parts.content = Json::parse(
        R"([{"type":"text","text":"hi"},{"type":"image_url","image_url":{"url":"u"}}])");
    llm::ChatMessage asked = llm::ChatMessage::assistant("calling");
    asked.tool_calls = std::vector{llm::ToolCall{"c", "function", {"t", "{}"}}};

    EXPECT_EQ(summarize({}), "");
    EXPECT_EQ(summarize({llm::ChatMessage::user(exact)}), "**user**: " + exact);
    EXPECT_EQ(summarize({llm::ChatMessage::user(longer)}),
              "**user**: " + std::string(120, 'b') + "...");
    // The cut moves back to byte 119, so the euro sign is dropped whole instead of leaving part of
    // a character.
    EXPECT_EQ(summarize({llm::ChatMessage::user(split)}),
              "**user**: " + std::string(119, 'c') + "...");
    // nlohmann::json keeps object keys sorted, so text comes before type although the input has
    // them the other way round.
    EXPECT_EQ(
        summarize({parts}),
        R"(**user**: [{"text":"hi","type":"text"},{"image_url":{"url":"u"},"type":"image_url"}])");
    // The tool call on the assistant message leaves no trace, as only role and content are
    // summarised.
    EXPECT_EQ(summarize({llm::ChatMessage::system("s"), asked, llm::ChatMessage::tool("c", "r")}),
              "**system**: s\n\n**assistant**: calling\n\n**tool**: r");
}

TEST(ConversationMemoryTest, EmitMemoryUpdated) {
    auto history = std::make_shared<History>();
    ConversationMemory memory("", history);
    CallbackManager callbacks;
    auto recorder = std::make_shared<testing::RecordingCallback>();
    callbacks.register_callback(recorder);
    // An empty history is still reported, with an empty summary and a count of 0.
    memory.emit_memory_updated(callbacks, NodeId("a1"));
    history->append(std::vector{llm::ChatMessage::user("q"), llm::ChatMessage::assistant("a")});
    memory.emit_memory_updated(callbacks, NodeId("a1"));
    auto events = recorder->events();
    ASSERT_EQ(events.size(), 2u);
    auto first = events[0].get_if<CallbackEvent::MemoryUpdated>();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->summary, "");
    EXPECT_EQ(first->message_count, 0u);
    EXPECT_EQ(first->node_type, "agent");
    auto second = events[1].get_if<CallbackEvent::MemoryUpdated>();
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->summary, "**user**: q\n\n**assistant**: a");
    EXPECT_EQ(second->message_count, 2u);
}

}  // namespace
}  // namespace kestrova::agents
