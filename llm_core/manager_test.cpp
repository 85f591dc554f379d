#include "llm_core/manager.h"

#include <gtest/gtest.h>

namespace {

using namespace kestrova_llm_core;
using types::ChatRequest;
using types::StreamEvent;

class NamedProvider : public provider::LlmProvider {
  public:
    NamedProvider(std::string name, std::string tag)
        : name_(std::move(name)), tag_(std::move(tag)) {}
    std::string name() const override { return name_; }
    [[nodiscard]] std::expected<types::ChatResponse, error::LlmError> chat(
        const ChatRequest& r) override {
        return types::ChatResponse{tag_, {}, {}, {}, r.model};
    }
    [[nodiscard]] std::expected<void, error::LlmError> chat_stream(const ChatRequest& r,
                                                                   types::StreamSender tx,
                                                                   std::stop_token) override {
        tx.send(StreamEvent::Done{std::nullopt, r.model + "@" + tag_});
        return {};
    }

  private:
    std::string name_, tag_;
};

TEST(LlmProviderManager, LaterRegistrationReplacesAndKeepsFirstOrder) {
    manager::LlmProviderManager registry;
    auto first = std::make_shared<NamedProvider>("a", "first");
    std::weak_ptr<NamedProvider> first_weak = first;
    registry.register_provider(std::move(first));
    registry.register_provider(std::make_shared<NamedProvider>("b", "second"));
    registry.register_provider(std::make_shared<NamedProvider>("a", "third"));

    EXPECT_EQ(registry.names(), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(first_weak.expired()) << "the replaced provider is released";
    EXPECT_EQ(registry.get("a")->chat(ChatRequest{})->content, "third");
}

TEST(LlmProviderManager, LookupIsExactByteForByte) {
    manager::LlmProviderManager registry;
    registry.register_provider(std::make_shared<NamedProvider>("OpenRouter", "x"));
    EXPECT_NE(registry.get("OpenRouter"), nullptr);
    EXPECT_EQ(registry.get("openrouter"), nullptr);
    EXPECT_EQ(registry.get("OpenRouter "), nullptr);
}

TEST(LlmProviderManager, StreamWithUnknownNameClosesChannelWithoutEvents) {
    manager::LlmProviderManager registry;
    auto [tx, rx] = types::stream_channel(64);
    auto result = registry.chat_stream_with("nope", ChatRequest{}, std::move(tx));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, error::LlmError::Kind::Other);
    EXPECT_EQ(result.error().to_string(), "Provider 'nope' not found");
    EXPECT_FALSE(rx.recv().has_value());
}

TEST(LlmProviderManager, StreamWithKnownNameRunsThatProvider) {
    manager::LlmProviderManager registry;
    registry.register_provider(std::make_shared<NamedProvider>("p", "tag"));
    auto [tx, rx] = types::stream_channel(64);
    ChatRequest request;
    request.model = "m";
    ASSERT_TRUE(registry.chat_stream_with("p", request, std::move(tx)).has_value());
    auto event = rx.recv();
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(*event, StreamEvent(StreamEvent::Done{std::nullopt, "m@tag"}));
    EXPECT_FALSE(rx.recv().has_value());
}

}  // namespace
