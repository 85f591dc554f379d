/*
 * Runs the carve and recall tools against a scripted cloud and checks both the sentence returned
 * to the model and the requests sent. The fixture gives each test a registered project and a
 * context whose agent id is "a1", so request paths are known in advance. Tests with several rounds
 * call mark() so that sent() covers the latest round. Tables hold the edge cases for arguments,
 * service answers and header forms.
 */
#include "agent_tools/libraries/memory/memory.h"

#include "agent_tools/libraries/cloud/cloud_test_support.h"

namespace kestrova::testing {
namespace {

using Json = nlohmann::json;
using Kind = tools::ToolError::Kind;

// Shared setup and helpers for both tools. Tests compare plain strings and parsed bodies, so that
// a failing row can be read directly from the output.
class MemoryToolsTest : public CloudToolTest {
  protected:
    void SetUp() override {
        CloudToolTest::SetUp();
        // The fallback test clears the context's own agent id and then depends on this project to
        // supply one.
        register_project();
    }
    // Folds success and failure into one string: an error comes back with a leading "!", which a
    // carve sentence does not have, so starts_with("!") tells them apart.
    std::string carve(Json params) {
        auto r = tools::memory::CarveMemoryTool().execute(std::move(params), ctx);
        if (!r) return "!" + r.error().to_string();
        return (*r)["text"].get<std::string>();
    }
    // Gives the first carve request in the log, parsed, or null if none was sent. Call mark()
    // before each round, or an earlier round's body would be returned.
    Json carved_body() {
        for (const auto& req : sent()) {
            if (req.method == "POST" && req.path == "/api/v1/memory/agents/a1/memories") {
                return Json::parse(req.body);
            }
        }
        return nullptr;
    }
    // The id is set after construction, hence the lambda called on the spot. With an id in the
    // context, the tools need no lookup to find the agent.
    tools::ExecutionContext ctx = [] {
        tools::ExecutionContext c(kWorkspace);
        c.agent_id = "a1";
        return c;
    }();
};

TEST_F(MemoryToolsTest, CarveChecksItsTextsInOrderBeforeAnyRequest) {
    struct Case {
        Json params;
        std::string want;
    };
    // The second row has two bad values and must name the first. Blank text counts as empty, and
    // the number 3 is refused rather than turned into "3".
    const std::vector<Case> cases = {
        {Json::object(), "name"},
        {{{"name", "   "}, {"description", 5}}, "name"},
        {{{"name", "n"}, {"description", ""}}, "description"},
        {{{"name", "n"}, {"description", "d"}}, "body"},
        {{{"name", "n"}, {"description", "d"}, {"body", nullptr}}, "body"},
        {{{"name", 3}, {"description", "d"}, {"body", "b"}}, "name"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(carve(c.params),
                  "!Invalid argument: a non-empty \"" + c.want + "\" argument is required")
            << c.params.dump();
    }
    // The log covers all rows, so a single early request from any of them would show here.
    EXPECT_TRUE(sent().empty());
}

TEST_F(MemoryToolsTest, CarveSendsTheBodyAndNamesTheVerb) {
    // Name, description and body lose their outer white space, while the type keeps its own, as
    // the expected body shows with " insight ".
    EXPECT_EQ(carve({{"name", "  decision-x \n"},
                     {"description", " why "},
                     {"body", "\nthe body\n"},
                     {"type", " insight "},
                     {"importance", 0.25}}),
              "carved [decision-x] — it will be there next time");
    EXPECT_EQ(carved_body(), Json::parse(R"({"body":"the body","description":"why",
        "importance":0.25,"mem_type":" insight ","name":"decision-x","project_path":"/w/proj",
        "project_tag":"Proj"})"));

    // The same name again: the service says it overwrote.
    cloud().mark();
    EXPECT_EQ(carve({{"name", "decision-x"}, {"description", "d"}, {"body", "b"}}),
              "updated [decision-x] — it will be there next time");
}

TEST_F(MemoryToolsTest, CarveTypeAndImportanceTable) {
    struct Case {
        Json type;
        Json importance;
        Json want_type;        // null: not sent
        Json want_importance;  // null: not sent
    };
    // 7 and -2 are clamped to the ends of the range; the number 3 as a type and the string "0.8"
    // as an importance are dropped without failing the carve.
    const std::vector<Case> cases = {
        {"whatever", 7, "whatever", 1.0},   {"", -2, nullptr, 0.0},
        {nullptr, 0.25, nullptr, 0.25},     {3, "0.8", nullptr, nullptr},
        {Json(), Json(), nullptr, nullptr}, {"user", 1, "user", 1.0},
    };
    for (const auto& c : cases) {
        cloud().mark();
        Json params = {{"name", "n"}, {"description", "d"}, {"body", "b"}};
        // A null cell leaves the key out of the call altogether, so those rows test absence and
        // not an explicit null.
        if (!c.type.is_null()) params["type"] = c.type;
        if (!c.importance.is_null()) params["importance"] = c.importance;
        // Stops the test on a failed carve, since the body read next would then be missing.
        ASSERT_FALSE(carve(params).starts_with("!")) << params.dump();
        Json body = carved_body();
        // A key that was not sent is compared as null, which lets one column say both what is
        // expected and that nothing is.
        EXPECT_EQ(body.contains("mem_type") ? body["mem_type"] : Json(), c.want_type)
            << params.dump();
        EXPECT_EQ(body.contains("importance") ? body["importance"] : Json(), c.want_importance)
            << params.dump();
    }
}

TEST_F(MemoryToolsTest, CarveAnswerVerb) {
    for (const auto& [answer, verb] :
         std::vector<std::pair<std::string, std::string>>{{R"({"created":false})", "updated"},
                                                          {R"({})", "carved"},
                                                          {R"({"created":"false"})", "carved"},
                                                          {R"({"created":true})", "carved"},
                                                          {R"([])", "carved"}}) {
        // Fixes the service's answer for this row, so the verb depends on the reply alone and not
        // on whether "n" was stored by an earlier row.
        cloud().script("POST", "/api/v1/memory/agents/a1/memories",
                       ScriptedResponse::json(200, answer));
        EXPECT_EQ(carve({{"name", "n"}, {"description", "d"}, {"body", "b"}}),
                  verb + " [n] — it will be there next time")
            << answer;
    }
}

TEST_F(MemoryToolsTest, CarveFallsBackToTheProjectsAgent) {
    // With no id in the context the memory must land under "mem-1", the project's agent.
    ctx.agent_id.reset();
    ASSERT_FALSE(carve({{"name", "n"}, {"description", "d"}, {"body", "b"}}).starts_with("!"));
    EXPECT_TRUE(cloud().memory("mem-1", "n").has_value());
}

TEST_F(MemoryToolsTest, RecallHeaderForms) {
    struct Case {
        Json record;
        std::string want;
    };
    // The rows cover two different days, a missing or empty event date, no dates at all, two times
    // on one day, and an event date alone.
    const std::vector<Case> cases = {
        {{{"name", "n1"},
          {"mem_type", "insight"},
          {"description", "d"},
          {"body", "B"},
          {"created_at", "2024-03-01T10:00:00Z"},
          {"occurred_at", "2023-12-24T08:00:00Z"}},
         "[n1] (insight · from 2023-12-24, carved 2024-03-01) — d\nB"},
        {{{"name", "n1"},
          {"mem_type", "insight"},
          {"description", "d"},
          {"body", "B"},
          {"created_at", "2024-03-01T10:00:00Z"}},
         "[n1] (insight · carved 2024-03-01) — d\nB"},
        {{{"name", "n1"},
          {"mem_type", "insight"},
          {"description", "d"},
          {"body", "B"},
          {"created_at", "2024-03-01T10:00:00Z"},
          {"occurred_at", ""}},
         "[n1] (insight · carved 2024-03-01) — d\nB"},
        {{{"name", "n1"}, {"mem_type", "insight"}, {"description", "d"}, {"body", "B"}},
         "[n1] (insight) — d\nB"},
        {{{"name", "n1"},
          {"mem_type", "insight"},
          {"description", "d"},
          {"body", "B"},
          {"created_at", "2024-03-01T10:00:00Z"},
          {"occurred_at", "2024-03-01T23:00:00Z"}},
         "[n1] (insight · carved 2024-03-01) — d\nB"},
        {{{"name", "n1"},
          {"mem_type", "t"},
          {"description", "d"},
          {"body", "B"},
          {"occurred_at", "2023-12-24T08:00:00Z"}},
         "[n1] (t · carved 2023-12-24) — d\nB"},
        // A tenth byte inside a character: the date is cut back to the character's start.
        {{{"name", "n1"},
          {"mem_type", "t"},
          {"description", "d"},
          {"body", "B"},
          {"created_at", "2024-03-0\xC3\xA9xx"},
          {"occurred_at", "2023-12-24"}},
         "[n1] (t · from 2023-12-24, carved 2024-03-0) — d\nB"},
        {Json::object(), "[] () — \n"},
    };
    for (const auto& c : cases) {
        // The record is filed under "n1" whatever it contains. The label shown comes from the
        // record and not from the argument, so the last row, an empty object, prints "[]".
        cloud().set_memory("a1", "n1", c.record);
        auto r = tools::memory::RecallMemoryTool().execute({{"name", " n1 "}}, ctx);
        ASSERT_TRUE(r.has_value()) << r.error().to_string();
        EXPECT_EQ((*r)["text"], c.want) << c.record.dump();
    }
}

TEST_F(MemoryToolsTest, RecallEncodesTheNameAsOneSegment) {
    cloud().set_memory("a1", "a/b c", {{"name", "a/b c"}, {"body", "x"}});
    auto r = tools::memory::RecallMemoryTool().execute({{"name", "  a/b c "}}, ctx);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    auto log = sent();
    // One request is enough because the agent id is already in the context.
    ASSERT_EQ(log.size(), 1u);
    // The slash must arrive as %2F; sent raw it would split the name into two path segments and
    // address something else.
    EXPECT_EQ(log[0].target, "/api/v1/memory/agents/a1/memories/a%2Fb%20c");

    // Unencoded, ".." could be resolved as the parent path, so the dots are escaped as well. A
    // name that is not found is an invalid argument with a hint, which the model can correct.
    EXPECT_EQ(failure(tools::memory::RecallMemoryTool().execute({{"name", ".."}}, ctx),
                      Kind::InvalidArgument),
              "no memory named \"..\" — use the exact [name] label from your agent-memory block");
    EXPECT_EQ(sent().back().target, "/api/v1/memory/agents/a1/memories/%2E%2E");
    EXPECT_EQ(failure(tools::memory::RecallMemoryTool().execute({{"name", " "}}, ctx),
                      Kind::InvalidArgument),
              "a non-empty \"name\" argument is required");
}

TEST_F(MemoryToolsTest, MetadataOfTheTwoTools) {
    auto carve_meta = tools::memory::CarveMemoryTool().metadata();
    EXPECT_EQ(carve_meta.name, "carve_memory");
    EXPECT_EQ(carve_meta.category, "memory");
    std::vector<std::string> names;
    // Writes each parameter as name:type, with "!" when required, so one comparison covers names,
    // types, flags and order.
    for (const auto& p : carve_meta.parameters)
        names.push_back(p.name + ":" + p.param_type + (p.required ? "!" : ""));
    EXPECT_EQ(names,
              (std::vector<std::string>{"name:string!", "description:string!", "body:string!",
                                        "type:string", "importance:number"}));
    auto recall_meta = tools::memory::RecallMemoryTool().metadata();
    EXPECT_EQ(recall_meta.name, "recall_memory");
    ASSERT_EQ(recall_meta.parameters.size(), 1u);
    EXPECT_TRUE(recall_meta.parameters[0].required);
}

}  // namespace
}  // namespace kestrova::testing
