/*
 * Checks number parsing and list rendering as plain functions, then runs the pin and unpin tools
 * against a scripted cloud. Tool tests set the orders the service holds, run a tool, and compare
 * the whole sentence shown to the model. They also count the POST and DELETE requests, because a
 * refused call must leave the orders untouched. Where a test has several rounds that change the
 * door, each round sets the orders again.
 */
#include "agent_tools/libraries/memory/pin.h"

#include "agent_tools/libraries/cloud/cloud_test_support.h"

namespace kestrova::testing {
namespace {

using Json = nlohmann::json;
using Kind = tools::ToolError::Kind;

// Makes orders with ids "o1" to "on" and lines "rule 1" to "rule n". They carry no "live" or
// "expires_at" key, so they render without marks.
std::vector<Json> orders(int n) {
    std::vector<Json> out;
    for (int i = 1; i <= n; ++i) {
        out.push_back({{"id", "o" + std::to_string(i)}, {"line", "rule " + std::to_string(i)}});
    }
    return out;
}

// Ends with a line break, so the closing sentence can be appended directly.
const char* const kFiveLines = "  1. rule 1\n  2. rule 2\n  3. rule 3\n  4. rule 4\n  5. rule 5\n";

class PinTest : public CloudToolTest {
  protected:
    // The id in the context fixes the request paths and spares the tools a lookup.
    tools::ExecutionContext ctx = [] {
        tools::ExecutionContext c(kWorkspace);
        c.agent_id = "a1";
        return c;
    }();
    // An error is returned with a leading "!", so one string comparison covers both outcomes.
    // Taking the base class lets both tools share it.
    std::string run(const tools::Tool& tool, Json params) {
        auto r = tool.execute(std::move(params), ctx);
        if (!r) return "!" + r.error().to_string();
        return (*r)["text"].get<std::string>();
    }
    // Collects every POST in the log, so an empty result shows that nothing was pinned.
    std::vector<Json> pin_bodies() {
        std::vector<Json> out;
        for (const auto& req : sent()) {
            if (req.method == "POST") out.push_back(Json::parse(req.body));
        }
        return out;
    }
    std::size_t deletes() {
        std::size_t n = 0;
        // The comparison is a bool that adds 0 or 1, which makes n a plain count.
        for (const auto& req : sent()) n += req.method == "DELETE";
        return n;
    }
};

TEST(PinOrdinal, Table) {
    struct Case {
        Json value;
        std::optional<std::size_t> want;
    };
    // All rows are read against a list of five, so 5 is the last number accepted and gives index
    // 4. Strings may have outer spaces, one plus sign and leading zeros: "0003" gives 2. The row
    // of twenty-three nines does not fit in 64 bits and must be refused rather than wrap into
    // range.
    const std::vector<Case> cases = {
        {1, 0},
        {5, 4},
        {"3", 2},
        {" 3 ", 2},
        {"+3", 2},
        {0, {}},
        {6, {}},
        {-1, {}},
        {2.0, {}},
        {"3.0", {}},
        {"-3", {}},
        {"+", {}},
        {"-", {}},
        {"", {}},
        {"  ", {}},
        {"++3", {}},
        {"3a", {}},
        {true, {}},
        {nullptr, {}},
        {Json::array({1}), {}},
        {Json::object(), {}},
        {"99999999999999999999999", {}},
        {"0003", 2},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tools::memory::ordinal(c.value, 5), c.want) << c.value.dump();
    // An empty list has no first order, so even 1 is refused.
    EXPECT_EQ(tools::memory::ordinal(1, 0), std::nullopt);
}

TEST(PinRenderDoor, EmptyPartialFullAndMarks) {
    EXPECT_EQ(tools::memory::render_door({}, 5), "your door is empty — 5 slots free.");
    EXPECT_EQ(tools::memory::render_door({}, 1), "your door is empty — 1 slots free.");
    std::vector<tools::memory::Pin> two = {{"a", "one", std::nullopt, true},
                                           {"b", "two", std::nullopt, true}};
    EXPECT_EQ(tools::memory::render_door(two, 5),
              "your standing orders now:\n  1. one\n  2. two\n3 slots free.");
    // One free slot takes the singular "slot".
    EXPECT_EQ(tools::memory::render_door(two, 3),
              "your standing orders now:\n  1. one\n  2. two\n1 slot free.");
    EXPECT_EQ(tools::memory::render_door(two, 2),
              "your standing orders now:\n  1. one\n  2. two\nfull — pinning another means "
              "evicting one of these by its number.");
    // A cap below the number of orders must read as full and not as a wrapped count. Just the last
    // line is compared, since the list above it is the same as before.
    EXPECT_EQ(tools::memory::render_door(two, 0).substr(
                  tools::memory::render_door(two, 0).rfind('\n') + 1),
              "full — pinning another means evicting one of these by its number.");
    // The rows cover a full time stamp on an order not yet in force, a date shorter than ten
    // bytes, and one whose tenth byte falls inside a character and is cut back to nine.
    std::vector<tools::memory::Pin> marked = {
        {"a", "rule", std::string("2025-06-30T00:00:00Z"), false},
        {"b", "short", std::string("2025"), true},
        {"c", "cut", std::string("2025-06-3\xC3\xA9"), true}};
    EXPECT_EQ(tools::memory::render_door(marked, 5),
              "your standing orders now:\n"
              "  1. rule  [until 2025-06-30]  (not in force yet)\n"
              "  2. short  [until 2025]\n"
              "  3. cut  [until 2025-06-3]\n"
              "2 slots free.");
}

TEST_F(PinTest, LineIsCheckedBeforeAnyRequest) {
    // Missing, blank and non-text lines get the same message, and the empty log afterwards shows
    // that not even the list was read.
    for (Json params : {Json::object(), Json{{"line", "   "}}, Json{{"line", 5}}}) {
        EXPECT_EQ(run(tools::memory::PinStandingOrderTool(), params),
                  "!Invalid argument: a non-empty \"line\" argument is required");
    }
    EXPECT_TRUE(sent().empty());
}

TEST_F(PinTest, FullDoorWithoutEvictAddsNothing) {
    // Five orders fill the door, so the tool must stop after reading the list.
    cloud().set_pins("a1", orders(5));
    EXPECT_EQ(run(tools::memory::PinStandingOrderTool(), {{"line", "new"}}),
              std::string("your door is full, so pinning this means dropping one. Call again with "
                          "\"evict\" set to the number you want to lose.\nyour standing orders "
                          "now:\n") +
                  kFiveLines + "full — pinning another means evicting one of these by its number.");
    EXPECT_TRUE(pin_bodies().empty());
}

TEST_F(PinTest, EvictChoosesAnOrderById) {
    // A model may send the number as an integer or as text, and each form must pick the same
    // order.
    for (Json evict : {Json(2), Json(" 2 "), Json("+2")}) {
        // The previous round evicted an order, so the door is filled again to make number 2 mean
        // "rule 2" each time.
        cloud().set_pins("a1", orders(5));
        cloud().mark();
        // The line is trimmed but the date is not. Its leading space uses up one of the ten bytes
        // shown, hence "[until  2025-01-0]" with two spaces.
        EXPECT_EQ(run(tools::memory::PinStandingOrderTool(),
                      {{"line", "  new rule "}, {"evict", evict}, {"expires_at", " 2025-01-01"}}),
                  "pinned (dropped \"rule 2\") — it now rides every message.\nyour standing "
                  "orders now:\n  1. rule 1\n  2. rule 3\n  3. rule 4\n  4. rule 5\n  5. new rule  "
                  "[until  2025-01-0]\nfull — pinning another means evicting one of these by its "
                  "number.")
            << evict.dump();
        auto bodies = pin_bodies();
        ASSERT_EQ(bodies.size(), 1u);
        // The request carries the id "o2" and not the number 2, and the date goes out with its
        // space.
        EXPECT_EQ(bodies[0],
                  Json::parse(R"({"evict":"o2","expires_at":" 2025-01-01","line":"new rule"})"));
    }
}

TEST_F(PinTest, BadEvictAnswersWithTheList) {
    const std::string door = std::string("your standing orders now:\n") + kFiveLines +
                             "full — pinning another means evicting one of these by its number.";
    // The second value is how the refused number appears in the answer: text in quotes, other
    // values as JSON prints them, so 2.0 keeps its decimal.
    for (const auto& [evict, shown] :
         std::vector<std::pair<Json, std::string>>{{Json("3.0"), "\"3.0\""},
                                                   {Json(-1), "-1"},
                                                   {Json(0), "0"},
                                                   {Json(6), "6"},
                                                   {Json(true), "true"},
                                                   {Json(2.0), "2.0"}}) {
        cloud().set_pins("a1", orders(5));
        EXPECT_EQ(run(tools::memory::PinStandingOrderTool(), {{"line", "x"}, {"evict", evict}}),
                  "no standing order numbered " + shown + " — " + door);
    }
    EXPECT_TRUE(pin_bodies().empty());
}

TEST_F(PinTest, NullOrAbsentEvictWithRoomAddsPlainly) {
    cloud().set_pins("a1", orders(2));
    // A null "evict" and an empty "expires_at" both count as not given, so the body sent below
    // holds the line alone.
    EXPECT_EQ(run(tools::memory::PinStandingOrderTool(),
                  {{"line", "x"}, {"evict", nullptr}, {"expires_at", ""}}),
              "pinned — it now rides every message.\nyour standing orders now:\n  1. rule 1\n  2. "
              "rule 2\n  3. x\n2 slots free.");
    ASSERT_EQ(pin_bodies().size(), 1u);
    EXPECT_EQ(pin_bodies()[0], Json::parse(R"({"line":"x"})"));
}

TEST_F(PinTest, CapFromTheListAnswer) {
    // Three orders are full under a cap of 3, which shows that the service's cap is used and not
    // the default.
    cloud().set_pins("a1", orders(3), Json(3));
    EXPECT_TRUE(run(tools::memory::PinStandingOrderTool(), {{"line", "x"}})
                    .starts_with("your door is full"));
    // With no cap in the answer the default of 5 applies, and three orders leave room.
    cloud().set_pins("a1", orders(3), std::nullopt);
    EXPECT_TRUE(run(tools::memory::PinStandingOrderTool(), {{"line", "x"}}).starts_with("pinned"));
    // A negative cap is ignored in favour of the default, so one order leaves 5 - 1 = 4 slots.
    // Unpinning without a number is a handy way to get the list without changing it.
    cloud().set_pins("a1", orders(1), Json(-2));
    EXPECT_TRUE(
        run(tools::memory::UnpinStandingOrderTool(), Json::object()).ends_with("4 slots free."));
    // A cap sent as text is ignored in the same way, even though it holds digits.
    cloud().set_pins("a1", orders(1), Json("9"));
    EXPECT_TRUE(
        run(tools::memory::UnpinStandingOrderTool(), Json::object()).ends_with("4 slots free."));
}

TEST_F(PinTest, OrderWithoutIdIsNeverEvictedOrDeleted) {
    // The cap of 1 makes the door full, so the eviction is really called for and fails on the
    // missing id alone.
    cloud().set_pins("a1", {Json{{"line", "no id"}}}, Json(1));
    EXPECT_EQ(run(tools::memory::PinStandingOrderTool(), {{"line", "x"}, {"evict", 1}}),
              "!Internal error: the standing order has no id");
    EXPECT_EQ(run(tools::memory::UnpinStandingOrderTool(), {{"number", 1}}),
              "!Internal error: the standing order has no id");
    EXPECT_TRUE(pin_bodies().empty());
    // Without an id there is no order to address, so the unpin must fail before a DELETE goes out.
    EXPECT_EQ(deletes(), 0u);
}

TEST_F(PinTest, UnpinByNumberOrPin) {
    // "pin" works by itself and also when "number" is null.
    for (Json params :
         {Json{{"pin", 1}}, Json{{"number", nullptr}, {"pin", 1}}, Json{{"number", "1"}}}) {
        cloud().set_pins("a1", orders(2));
        cloud().mark();
        EXPECT_EQ(run(tools::memory::UnpinStandingOrderTool(), params),
                  "unpinned \"rule 1\".\nyour standing orders now:\n  1. rule 2\n4 slots free.")
            << params.dump();
        EXPECT_EQ(deletes(), 1u);
        // The first request reads the list, so the delete is the second. It addresses the order by
        // its id.
        EXPECT_EQ(sent()[1].target, "/api/v1/memory/agents/a1/pins/o1");
    }
}

TEST_F(PinTest, UnpinWithoutAValidNumberShowsTheList) {
    cloud().set_pins("a1", orders(2));
    // A missing, null or too large number changes nothing, which is why the orders need setting
    // just once for all three.
    for (Json params : {Json::object(), Json{{"number", 3}}, Json{{"number", nullptr}}}) {
        EXPECT_EQ(run(tools::memory::UnpinStandingOrderTool(), params),
                  "tell me which one by its number. your standing orders now:\n  1. rule 1\n  2. "
                  "rule 2\n3 slots free.");
    }
    EXPECT_EQ(deletes(), 0u);
    // An empty door is reported before the number is judged, and the free slots come from the
    // service's cap of 4.
    cloud().set_pins("a1", {}, Json(4));
    EXPECT_EQ(run(tools::memory::UnpinStandingOrderTool(), {{"number", 1}}),
              "your door is empty — 4 slots free.");
}

TEST_F(PinTest, FailuresOfTheService) {
    // No orders have been set for this agent yet, so the first read already fails and nothing is
    // pinned.
    EXPECT_EQ(run(tools::memory::PinStandingOrderTool(), {{"line", "x"}}),
              "!Internal error: pins endpoint returned nothing");
    cloud().set_pins("a1", orders(1));
    // The list can be read but the add is refused; the service's own message must reach the model.
    cloud().script("POST", "/api/v1/memory/agents/a1/pins",
                   ScriptedResponse::json(422, R"({"detail":{"message":"too long"}})"));
    EXPECT_EQ(run(tools::memory::PinStandingOrderTool(), {{"line", "x"}}),
              "!Internal error: POST /agents/a1/pins: too long");
    // The second read fails after the order was deleted: the failure is the answer.
    cloud().unscript_all();
    // The unpin reads the list twice, so the first reply supplies the order to delete and the
    // second one fails.
    cloud().script_sequence("GET", "/api/v1/memory/agents/a1/pins",
                            {ScriptedResponse::json(200, R"({"pins":[{"id":"o1","line":"r"}]})"),
                             ScriptedResponse::json(500, "oops")});
    EXPECT_EQ(run(tools::memory::UnpinStandingOrderTool(), {{"number", 1}}),
              "!Internal error: GET /agents/a1/pins: HTTP 500 Internal Server Error");
    // Shows that the delete had gone through, so an error from this tool does not mean the order
    // is still there.
    EXPECT_EQ(deletes(), 1u);
}

}  // namespace
}  // namespace kestrova::testing
