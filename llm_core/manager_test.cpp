/*
 * Checks the provider registry with a small fake provider: replacement and name order, exact
 * lookup, and what the receiver sees when a streamed chat names an unknown or a known provider.
 * Each test builds its own registry, so no state passes between them.
 */
#include "llm_core/manager.h"

#include <gtest/gtest.h>

namespace {

using namespace kestrova::llm;

// A fake whose tag tells apart two instances registered under one name. Both calls answer at once
// and put the tag in the reply, so a test can see which instance ran.
class NamedProvider : public kestrova::llm::LlmProvider {
  public:
    NamedProvider(std::string name, std::string tag)
        : name_(std::move(name)), tag_(std::move(tag)) {}
    std::string name() const override { return name_; }
    [[nodiscard]] std::expected<kestrova::llm::ChatResponse, kestrova::llm::LlmError> chat(
        const kestrova::llm::ChatRequest& r) override {
        return kestrova::llm::ChatResponse{tag_, {}, {}, {}, r.model};
    }
    [[nodiscard]] std::expected<void, kestrova::llm::LlmError> chat_stream(
        const kestrova::llm::ChatRequest& r, kestrova::llm::StreamSender tx,
        std::stop_token) override {
        // The only event sent. The sender is a by-value parameter, so it is gone after the return
        // and the channel then ends.
        tx.send(kestrova::llm::StreamEvent::Done{std::nullopt, r.model + "@" + tag_});
        return {};
    }

  private:
    std::string name_, tag_;
};

TEST(LlmProviderManager, LaterRegistrationReplacesAndKeepsFirstOrder) {
    kestrova::llm::LlmProviderManager registry;
    auto first = std::make_shared<NamedProvider>("a", "first");
    // The weak pointer watches the provider without owning it. The strong one is moved into the
    // registry, so after the replacement nothing else keeps the object alive.
    std::weak_ptr<NamedProvider> first_weak = first;
    registry.register_provider(std::move(first));
    registry.register_provider(std::make_shared<NamedProvider>("b", "second"));
    registry.register_provider(std::make_shared<NamedProvider>("a", "third"));

    EXPECT_EQ(registry.names(), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(first_weak.expired()) << "the replaced provider is released";
    // The fake returns its tag as the content, so "third" proves that the later instance answers
    // for "a".
    EXPECT_EQ(registry.get("a")->chat(kestrova::llm::ChatRequest{})->content, "third");
}

TEST(LlmProviderManager, LookupIsExactByteForByte) {
    kestrova::llm::LlmProviderManager registry;
    registry.register_provider(std::make_shared<NamedProvider>("OpenRouter", "x"));
    EXPECT_NE(registry.get("OpenRouter"), nullptr);
    EXPECT_EQ(registry.get("openrouter"), nullptr);
    EXPECT_EQ(registry.get("OpenRouter "), nullptr);
}

TEST(LlmProviderManager, StreamWithUnknownNameClosesChannelWithoutEvents) {
    kestrova::llm::LlmProviderManager registry;
    // One thread both sends and receives here, which works because the channel has room for the
    // events before anyone reads.
    auto [tx, rx] = kestrova::llm::stream_channel(64);
    auto result = registry.chat_stream_with("nope", kestrova::llm::ChatRequest{}, std::move(tx));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, kestrova::llm::LlmError::Kind::Other);
    EXPECT_EQ(result.error().to_string(), "Provider 'nope' not found");
    // The sender was moved into the failed call and dropped there, so receiving gives the end of
    // the channel.
    EXPECT_FALSE(rx.recv().has_value());
}

TEST(LlmProviderManager, StreamWithKnownNameRunsThatProvider) {
    kestrova::llm::LlmProviderManager registry;
    registry.register_provider(std::make_shared<NamedProvider>("p", "tag"));
    auto [tx, rx] = kestrova::llm::stream_channel(64);
    kestrova::llm::ChatRequest request;
    request.model = "m";
    ASSERT_TRUE(registry.chat_stream_with("p", request, std::move(tx)).has_value());
    auto event = rx.recv();
    ASSERT_TRUE(event.has_value());
    // The model "m" and the tag "tag" are joined by the fake as "m@tag", showing that the request
    // reached it.
    EXPECT_EQ(*event,
              kestrova::llm::StreamEvent(kestrova::llm::StreamEvent::Done{std::nullopt, "m@tag"}));
    EXPECT_FALSE(rx.recv().has_value());
}

}  // namespace
