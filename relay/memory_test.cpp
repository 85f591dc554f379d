// The cloud agent memory against the scripted fake cloud on loopback.
#include "relay/memory.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/upstream.h"
#include "testing/fake_relay_cloud.h"

namespace kestrova::relay {
namespace {

using Strings = std::vector<std::string>;

const std::string kToken = "mem-TOKEN-1a2b3c";

testing::ScriptedResponse ok(const Json& body) {
    return testing::ScriptedResponse::json(200, body.dump());
}

// The fake cloud is one shared instance, so what a test scripts or sends would carry over into the
// next one without the reset in `SetUp`.
class CloudMemory : public ::testing::Test {
  protected:
    void SetUp() override {
        cloud_.reset();
        // Stops the test before it sends anything if the API base is not the fake's address.
        ASSERT_EQ(core::api_base(), cloud_.base_url());
    }
    testing::FakeRelayCloud& cloud_ = testing::FakeRelayCloud::shared();
};

// Covers one agent dressed three times: what is sent, which block comes back, and how the ids of
// successive answers merge.
TEST_F(CloudMemory, DressSendsTheQueryAndKeepsTheRecalledIds) {
    // The answers are used in order, one per dress. The first mixes in a number and a repeated id,
    // the second has no block, and the third has both fields with the wrong type.
    cloud_.answer_memory(
        "coder", "dress",
        {ok({{"block", "You know: A and B.\n\n"}, {"recalled", Json::array({"A", "B", 3, "A"})}}),
         ok({{"recalled", Json::array({"B", "C"})}}), ok({{"block", 5}, {"recalled", "D"}})});
    OrganMemory memory(kToken, agents::RunId("run-1"), std::nullopt);
    auto block = memory.dress("coder", "  fix the bug\n");
    ASSERT_TRUE(block) << block.error().message();
    EXPECT_EQ(*block, "You know: A and B.\n\n");
    block = memory.dress("coder", " \n\t ");
    ASSERT_TRUE(block);
    EXPECT_EQ(*block, "");  // no "block": empty
    block = memory.dress("coder", "x");
    ASSERT_TRUE(block);
    EXPECT_EQ(*block, "");  // "block" not a text, "recalled" not an array

    const auto sent = cloud_.requests();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].target, "/api/v1/memory/agents/coder/dress");
    // The query keeps its leading spaces and its line feed; only a wholly blank input is replaced.
    EXPECT_EQ(sent[0].body, R"({"query":"  fix the bug\n"})");
    EXPECT_EQ(sent[1].body, R"j({"query":"(no input)"})j");
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer " + kToken);
    EXPECT_EQ(sent[0].header("Content-Type"), "application/json");

    const auto worn = memory.worn();
    ASSERT_EQ(worn.size(), 1u);
    // The first answer leaves A and B, since 3 is no text and the second A is already there. The
    // second adds only C, and the third adds nothing because "D" is not inside an array.
    EXPECT_EQ(worn[0].second.recalled, (Strings{"A", "B", "C"}));
    // A dress creates the agent's entry but no call, so there is nothing to sleep on yet.
    EXPECT_TRUE(worn[0].second.calls.empty());
    EXPECT_FALSE(memory.has_calls());
}

TEST_F(CloudMemory, AgentNamesStayOnePathSegment) {
    // An unescaped slash would split the name into two segments, and a bare "." or ".." could be
    // resolved away as a relative path step. Dots inside a longer name stay as they are, and a
    // non-ASCII letter is escaped byte by byte.
    const std::vector<std::pair<std::string, std::string>> names = {
        {"a/b c", "a%2Fb%20c"}, {"..", "%2E%2E"},
        {".", "%2E"},           {"r\xC3\xA9vision", "r%C3%A9vision"},
        {"x.y_z-~", "x.y_z-~"},
    };
    for (const auto& [name, segment] : names) {
        // Resetting on each pass keeps the request count at one per name.
        cloud_.reset();
        cloud_.answer_memory(name, "dress", {ok({{"block", "b"}})});
        OrganMemory memory(kToken, agents::RunId("run"), std::nullopt);
        auto block = memory.dress(name, "q");
        ASSERT_TRUE(block) << name << ": " << block.error().message();
        EXPECT_EQ(*block, "b") << name;
        ASSERT_EQ(cloud_.requests().size(), 1u) << name;
        EXPECT_EQ(cloud_.requests()[0].target, "/api/v1/memory/agents/" + segment + "/dress");
        EXPECT_EQ(sleep_path(name), "/api/v1/memory/agents/" + segment + "/sleep/run");
    }
}

// Each case runs a good dress and then a failing one, so there is earlier state that the failure
// could have damaged.
TEST_F(CloudMemory, FailedRequestsSayWhyAndChangeNothing) {
    struct Case {
        testing::ScriptedResponse answer;
        std::string error;
    };
    // The rows walk through the reason's fallbacks: message in an object, plain text, other JSON,
    // then the raw body. The last two have a success status but no JSON, and list only the fixed
    // prefix because the rest is the parser's own wording.
    const std::vector<Case> cases = {
        {testing::ScriptedResponse::json(403, R"({"detail":{"message":"memory is off"}})"),
         "memory door refused (HTTP 403): memory is off"},
        {testing::ScriptedResponse::json(404, R"({"detail":"no such agent"})"),
         "memory door refused (HTTP 404): no such agent"},
        {testing::ScriptedResponse::json(422, R"({"detail":{"x":1}})"),
         R"(memory door refused (HTTP 422): {"x":1})"},
        {testing::ScriptedResponse::json(422, R"({"detail":[{"loc":"query"}]})"),
         R"(memory door refused (HTTP 422): [{"loc":"query"}])"},
        {testing::ScriptedResponse::text(502, "<html>bad gateway</html>", "text/html"),
         "memory door refused (HTTP 502): <html>bad gateway</html>"},
        {testing::ScriptedResponse::json(500, R"({"error":"x"})"),
         R"(memory door refused (HTTP 500): {"error":"x"})"},
        {testing::ScriptedResponse::json(500, ""), "memory door refused (HTTP 500): "},
        {testing::ScriptedResponse::json(200, ""), "memory door answered garbage: "},
        {testing::ScriptedResponse::text(200, "not json"), "memory door answered garbage: "},
    };
    for (const auto& c : cases) {
        cloud_.reset();
        cloud_.answer_memory("coder", "dress", {ok({{"recalled", Json::array({"A"})}}), c.answer});
        OrganMemory memory(kToken, agents::RunId("run"), std::nullopt);
        ASSERT_TRUE(memory.dress("coder", "first"));
        auto block = memory.dress("coder", "second");
        ASSERT_FALSE(block) << c.error;
        const std::string text = block.error().message();
        EXPECT_TRUE(text.starts_with(c.error)) << text;
        // For garbage answers something must follow the prefix, so the parser's error is not lost.
        if (c.error.ends_with("garbage: ")) {
            EXPECT_GT(text.size(), c.error.size());
        }
        // Still exactly the id from the first dress.
        EXPECT_EQ(memory.worn().at(0).second.recalled, Strings{"A"});
    }
}

// A line feed in a header value could start a second header. The request fails before reaching the
// cloud, and the exact message checked here shows that the token is not echoed.
TEST_F(CloudMemory, AnUnsendableTokenIsUnreachableWithoutRepeatingIt) {
    OrganMemory memory("t\nX-Other: 1", agents::RunId("run"), std::nullopt);
    auto block = memory.dress("coder", "q");
    ASSERT_FALSE(block);
    EXPECT_EQ(block.error().message(), "memory door unreachable: invalid request header");
    // The only dress failed before an entry was made, so the list is empty and not merely without
    // ids.
    EXPECT_TRUE(memory.worn().empty());
    EXPECT_TRUE(cloud_.requests().empty());
}

// Mixes an agent that is dressed and recorded, one only dressed and one only recorded, with the
// first sleep refused to show that the second is still sent.
TEST_F(CloudMemory, SleepSendsEachAgentsCallsInFirstUseOrder) {
    cloud_.answer_memory("reviewer", "dress", {ok({{"recalled", Json::array({"m1", "m2"})}})});
    cloud_.answer_memory("only dressed", "dress", {ok({{"block", ""}})});
    cloud_.answer_memory(
        "reviewer", "sleep/run",
        {testing::ScriptedResponse::json(500, R"({"detail":"model unavailable"})")});
    cloud_.answer_memory("coder", "sleep/run",
                         {ok({{"agent_name", "coder"},
                              {"created", 1},
                              {"updated", 2},
                              {"protected", 0},
                              {"dropped", 3}})});
    OrganMemory memory(kToken, agents::RunId("run-7"), "/home/u/project");
    ASSERT_TRUE(memory.dress("reviewer", "q"));
    ASSERT_TRUE(memory.dress("only dressed", "q"));
    EXPECT_FALSE(memory.has_calls());
    // The coder records first but enters the list last, since both dresses came earlier. The list
    // is then reviewer, only dressed, coder, and the sleeps follow it.
    memory.record("coder", {"write it", "done", {"\xE2\x86\x90 read_file: x"}});
    memory.record("reviewer", {"check it", "fine", {}});
    memory.record("coder", {"again", "ok", {}});
    EXPECT_TRUE(memory.has_calls());

    const Json model{{"base_url", "http://m"}, {"model_id", "small"}};
    const auto lines = memory.sleep(model);
    // The refusal takes the reviewer's line without holding back the coder's. In the coder's line
    // `created` shows as "carved", and the zero `protected` count is left out.
    EXPECT_EQ(
        lines,
        (Strings{"memory: reviewer \xC2\xB7 memory door refused (HTTP 500): model unavailable",
                 "memory: coder \xC2\xB7 1 carved \xC2\xB7 2 updated \xC2\xB7 3 dropped"}));

    const auto sleeps = cloud_.requests();
    ASSERT_EQ(sleeps.size(), 4u);  // two dresses, two sleeps; the dressed-only agent sleeps not
    EXPECT_EQ(sleeps[2].target, "/api/v1/memory/agents/reviewer/sleep/run");
    // An exact text can be compared because the JSON library's default object type writes its keys
    // in sorted order.
    EXPECT_EQ(
        sleeps[2].body,
        R"({"calls":[{"answer":"fine","prompt":"check it","tool_trace":[]}],"custom_model":{"base_url":"http://m","model_id":"small"},"project_path":"/home/u/project","recalled":["m1","m2"],"run_id":"run-7"})");
    EXPECT_EQ(sleeps[3].target, "/api/v1/memory/agents/coder/sleep/run");
    // Both coder calls travel in one request, oldest first, although the reviewer's call was
    // recorded between them.
    EXPECT_EQ(Json::parse(sleeps[3].body)["calls"].size(), 2u);
    EXPECT_EQ(Json::parse(sleeps[3].body)["calls"][0]["tool_trace"],
              Json::array({"\xE2\x86\x90 read_file: x"}));
    EXPECT_EQ(sleeps[3].header("Authorization"), "Bearer " + kToken);
    // The list is not emptied by a sleep.
    EXPECT_TRUE(memory.has_calls());
}

TEST_F(CloudMemory, WithoutAProjectThereIsNoProjectPath) {
    cloud_.answer_memory("a", "sleep/run", {ok({{"agent", "a"}})});
    OrganMemory memory(kToken, agents::RunId("r"), std::nullopt);
    memory.record("a", {"p", "x", {}});
    // The answer holds no counts: created and updated are then shown as 0, while dropped is left
    // out. A null model is accepted and sent on as JSON null.
    EXPECT_EQ(memory.sleep(nullptr), Strings{"memory: a \xC2\xB7 0 carved \xC2\xB7 0 updated"});
    // With no dress before it, `recalled` is still sent, as an empty array; only `project_path` is
    // missing.
    EXPECT_EQ(
        cloud_.requests().at(0).body,
        R"({"calls":[{"answer":"x","prompt":"p","tool_trace":[]}],"custom_model":null,"recalled":[],"run_id":"r"})");
}

// Four threads dress and record through one object, two on each agent name, so both the creation
// of entries and the appends to them compete for the lock.
TEST_F(CloudMemory, ParallelAgentsShareOneMemory) {
    // All ten dresses of an agent draw on this single scripted answer, so the same id arrives ten
    // times and has to be kept once.
    cloud_.answer_memory("a0", "dress", {ok({{"recalled", Json::array({"x"})}})});
    cloud_.answer_memory("a1", "dress", {ok({{"recalled", Json::array({"y"})}})});
    OrganMemory memory(kToken, agents::RunId("r"), std::nullopt);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // `t` is captured by value because the loop goes on changing it while the threads run.
        threads.emplace_back([&, t] {
            const std::string name = "a" + std::to_string(t % 2);
            for (int i = 0; i < 5; ++i) {
                EXPECT_TRUE(memory.dress(name, "q"));
                memory.record(name, {"p" + std::to_string(i), "a", {}});
            }
        });
    }
    // The threads use `memory` by reference, so they must finish before the list is read and the
    // object goes away.
    for (auto& t : threads) t.join();
    const auto worn = memory.worn();
    ASSERT_EQ(worn.size(), 2u);
    for (const auto& [name, w] : worn) {
        // Two threads with five rounds each make 10 calls per agent; a lost append would lower the
        // count.
        EXPECT_EQ(w.calls.size(), 10u) << name;
        EXPECT_EQ(w.recalled.size(), 1u) << name;
    }
}

}  // namespace
}  // namespace kestrova::relay
