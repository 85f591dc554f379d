/*
 * Checks how flow documents are read from JSON, both the exact text of each failure and the values
 * that a good document yields. Small helpers splice JSON fragments into a valid document, so that
 * a case shows just the part it is about, and read() sends the result through
 * FlowDefinition::from_json. A parameterized table covers the refusals; separate tests cover
 * defaults, aliases, number forms, conversion to AgentConfig, declared images and nesting depth.
 * Several expected texts depend on the order in which keys are visited, so changing a fixture's
 * keys can change which failure comes first.
 */
#include "agents/flows/types/definition.h"

#include <cctype>
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "agents/flows/types/json_read.h"
#include "platform/json.h"

namespace {

using Json = nlohmann::json;

// A document with one node; `node_extra`, `data_extra` and `config` are spliced in as JSON text.
std::string one_node_doc(const std::string& data_extra, const std::string& config = "",
                         const std::string& node_extra = "") {
    // The fragments are pasted in without separators, so data_extra and node_extra must start with
    // a comma when they are not empty, while config must be a complete JSON value. data_extra
    // lands inside "data" after the name; node_extra lands after "data" is closed, beside
    // "position". An empty config leaves the agentConfig key out altogether, which differs from
    // passing "{}".
    std::string data = R"({"name":"A")" + data_extra;
    if (!config.empty()) data += R"(,"agentConfig":)" + config;
    data += "}";
    return R"({"id":"f","name":"F","description":"","nodes":[{"id":"a","type":"agent",)"
           R"("position":{"x":1,"y":2.5},"data":)" +
           data + node_extra + R"(}],"edges":[]})";
}

// The edge text is a whole JSON value, not a fragment, so a case can also pass something that is
// not an object, such as a bare string. The node list is empty, which leaves the edge as the only
// thing that can fail.
std::string one_edge_doc(const std::string& edge) {
    return R"({"id":"f","name":"F","description":"","nodes":[],"edges":[)" + edge + "]}";
}

[[nodiscard]] std::expected<kestrova::agents::FlowDefinition, std::string> read(
    const std::string& text) {
    // Json::parse throws on malformed text, so a typing slip in a fixture shows up as an exception
    // and not as a reader failure. The text must therefore be valid JSON even when the document it
    // describes is meant to be refused.
    return kestrova::agents::FlowDefinition::from_json(Json::parse(text));
}

// One refused document and the full text it must produce. The label also becomes part of the
// test's name, so two labels must still differ once their punctuation and blanks have been
// replaced by underscores.
struct FailureCase {
    const char* label;
    std::string document;
    std::string message;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the same
// namespace as FailureCase. With it, a failing case is shown by its label and not as a dump of the
// struct's bytes.
void PrintTo(const FailureCase& c, std::ostream* os) {
    *os << c.label;
}

class ReaderFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(ReaderFailure, GivesTheFixedText) {
    const auto& c = GetParam();
    // The assertion has to come before error() is used: calling error() on an expected that holds
    // a value is undefined behaviour. The message is compared whole, so a change in wording,
    // quoting or the order of listed words fails the case.
    auto result = read(c.document);
    ASSERT_FALSE(result.has_value()) << c.label;
    EXPECT_EQ(result.error(), c.message) << c.label;
}

// The tail shared by the unknown-kind messages. Order and backquotes are part of the expected
// text, so a new kind has to be added here at the position where the reader lists it. Both
// `linear_pipeline` and `pipeline` appear because each is an accepted spelling, and the NodeKinds
// test shows them giving the same kind.
const std::string kKinds =
    "one of `agent`, `feedback_loop`, `linear_pipeline`, `pipeline`, `parallel_pipeline`, "
    "`route`, `message_trigger`, `loop_message_trigger`, `image_input`, `text_output`, "
    "`text_append_output`, `tool_result_output`, `reasoning_output`, `events_output`, "
    "`chat_output`, `basic_memory`, `group`, `flow`, `tool`";

// nlohmann::json keeps object keys sorted by default, and the cases marked with key order rely on
// that. With "nodes":5 and "edges":{} both wrong, edges is reported because it sorts first; in the
// same way an empty "data" is reported before the bad "type". "deltaType" comes before
// "delta_type" because a capital T sorts below an underscore, so its value 0 fails before the
// duplicate is noticed. Absent fields follow the reader's table instead: with id, name and
// description all missing, id is the one named.
INSTANTIATE_TEST_SUITE_P(
    Table, ReaderFailure,
    ::testing::Values(
        // Document level.
        FailureCase{"array document", "[]",
                    "invalid type: sequence, expected struct FlowDefinition"},
        FailureCase{"string document", R"("x")",
                    "invalid type: string \"x\", expected struct FlowDefinition"},
        FailureCase{"no edges", R"({"id":"f","name":"F","description":"","nodes":[]})",
                    "missing field `edges`"},
        FailureCase{"no description", R"({"id":"f","name":"F","nodes":[],"edges":[]})",
                    "missing field `description`"},
        FailureCase{"missing reported in table order", R"({"nodes":[],"edges":[]})",
                    "missing field `id`"},
        FailureCase{"null nodes",
                    R"({"id":"f","name":"F","description":"","nodes":null,"edges":[]})",
                    "invalid type: unit value, expected a sequence"},
        FailureCase{"edges read before nodes (key order)",
                    R"({"id":"f","name":"F","description":"","nodes":5,"edges":{}})",
                    "invalid type: map, expected a sequence"},
        FailureCase{"numeric id", R"({"id":7,"name":"F","description":"","nodes":[],"edges":[]})",
                    "invalid type: integer `7`, expected a string"},
        FailureCase{"float name", R"({"id":"f","name":1.5,"description":"","nodes":[],"edges":[]})",
                    "invalid type: floating point `1.5`, expected a string"},
        FailureCase{"integral float",
                    R"({"id":"f","name":2.0,"description":"","nodes":[],"edges":[]})",
                    "invalid type: floating point `2.0`, expected a string"},
        FailureCase{
            "bool version",
            R"({"id":"f","name":"F","description":"","version":true,"nodes":[],"edges":[]})",
            "invalid type: boolean `true`, expected a string"},
        // Nodes.
        FailureCase{"node not an object",
                    R"({"id":"f","name":"F","description":"","nodes":[[]],"edges":[]})",
                    "invalid type: sequence, expected struct FlowNode"},
        FailureCase{
            "node without position",
            R"({"id":"f","name":"F","description":"","edges":[],"nodes":[{"id":"a","type":"agent","data":{"name":"A"}}]})",
            "missing field `position`"},
        FailureCase{
            "position without y",
            R"({"id":"f","name":"F","description":"","edges":[],"nodes":[{"id":"a","type":"agent","data":{"name":"A"},"position":{"x":1}}]})",
            "missing field `y`"},
        FailureCase{
            "position as strings",
            R"({"id":"f","name":"F","description":"","edges":[],"nodes":[{"id":"a","type":"agent","data":{"name":"A"},"position":{"x":"1","y":"2"}}]})",
            "invalid type: string \"1\", expected f64"},
        FailureCase{
            "position as list",
            R"({"id":"f","name":"F","description":"","edges":[],"nodes":[{"id":"a","type":"agent","data":{"name":"A"},"position":[1,2]}]})",
            "invalid type: sequence, expected struct FlowPosition"},
        FailureCase{"style width as text", one_node_doc("", "", R"(,"style":{"width":"w"})"),
                    "invalid type: string \"w\", expected f64"},
        FailureCase{"style as number", one_node_doc("", "", R"(,"style":3)"),
                    "invalid type: integer `3`, expected struct FlowNodeStyle"},
        FailureCase{
            "unknown kind",
            R"({"id":"f","name":"F","description":"","edges":[],"nodes":[{"id":"a","type":"Agent","data":{"name":"A"},"position":{"x":1,"y":2}}]})",
            "unknown variant `Agent`, expected " + kKinds},
        FailureCase{
            "hyphenated kind",
            R"({"id":"f","name":"F","description":"","edges":[],"nodes":[{"id":"a","type":"linear-pipeline","data":{"name":"A"},"position":{"x":1,"y":2}}]})",
            "unknown variant `linear-pipeline`, expected " + kKinds},
        FailureCase{
            "kind object with a value",
            R"({"id":"f","name":"F","description":"","edges":[],"nodes":[{"id":"a","type":{"agent":5},"data":{"name":"A"},"position":{"x":1,"y":2}}]})",
            "invalid type: integer `5`, expected unit"},
        FailureCase{
            "kind object with two keys",
            R"({"id":"f","name":"F","description":"","edges":[],"nodes":[{"id":"a","type":{"agent":null,"tool":null},"data":{"name":"A"},"position":{"x":1,"y":2}}]})",
            "invalid value: map, expected map with a single key"},
        FailureCase{
            "kind empty object",
            R"({"id":"f","name":"F","description":"","edges":[],"nodes":[{"id":"a","type":{},"data":{"name":"A"},"position":{"x":1,"y":2}}]})",
            "invalid value: map, expected map with a single key"},
        FailureCase{
            "kind object with unknown word",
            R"({"id":"f","name":"F","description":"","edges":[],"nodes":[{"id":"a","type":{"robot":null},"data":{"name":"A"},"position":{"x":1,"y":2}}]})",
            "unknown variant `robot`, expected " + kKinds},
        FailureCase{
            "kind as number",
            R"({"id":"f","name":"F","description":"","edges":[],"nodes":[{"id":"a","type":3,"data":{"name":"A"},"position":{"x":1,"y":2}}]})",
            "invalid type: integer `3`, expected string or map"},
        FailureCase{
            "data read before type (key order)",
            R"({"id":"f","name":"F","description":"","edges":[],"nodes":[{"id":"a","type":"nope","data":{},"position":{"x":1,"y":2}}]})",
            "missing field `name`"},
        // Node data.
        FailureCase{
            "no name or label",
            R"({"id":"f","name":"F","description":"","edges":[],"nodes":[{"id":"a","type":"tool","data":{"description":"d"},"position":{"x":1,"y":2}}]})",
            "missing field `name`"},
        FailureCase{"name and label", one_node_doc(R"(,"label":"B")"), "duplicate field `name`"},
        FailureCase{"parent pipeline and alias",
                    one_node_doc(R"(,"parentPipeline":"p","parent_pipeline":"q")"),
                    "duplicate field `parentPipeline`"},
        FailureCase{"reads with a number", one_node_doc(R"(,"reads":["a",5])"),
                    "invalid type: integer `5`, expected a string"},
        FailureCase{"max iterations true", one_node_doc(R"(,"maxIterations":true)"),
                    "expected number or string"},
        FailureCase{"max iterations fraction", one_node_doc(R"(,"maxIterations":3.0)"),
                    "invalid u32"},
        FailureCase{
            "data as string",
            R"({"id":"f","name":"F","description":"","edges":[],"nodes":[{"id":"a","type":"tool","data":"A","position":{"x":1,"y":2}}]})",
            "invalid type: string \"A\", expected struct FlowNodeData"},
        // Agent settings.
        FailureCase{"config as list", one_node_doc("", "[]"),
                    "invalid type: sequence, expected struct FlowAgentConfig"},
        FailureCase{"system prompt and alias",
                    one_node_doc("", R"({"systemPrompt":"a","system_prompt":"b"})"),
                    "duplicate field `systemPrompt`"},
        FailureCase{"null model id", one_node_doc("", R"({"modelId":null})"),
                    "invalid type: unit value, expected a string"},
        FailureCase{"null provider", one_node_doc("", R"({"provider":null})"),
                    "invalid type: unit value, expected a string"},
        FailureCase{"null max steps", one_node_doc("", R"({"maxSteps":null})"),
                    "expected number or string"},
        FailureCase{"max steps 5.0", one_node_doc("", R"({"maxSteps":5.0})"), "invalid u32"},
        FailureCase{"max steps 1e2", one_node_doc("", R"({"maxSteps":1e2})"), "invalid u32"},
        FailureCase{"max steps -1", one_node_doc("", R"({"maxSteps":-1})"), "invalid u32"},
        FailureCase{"max steps 2^32", one_node_doc("", R"({"max_steps":4294967296})"),
                    "invalid u32"},
        FailureCase{"max steps true", one_node_doc("", R"({"maxSteps":true})"),
                    "expected number or string"},
        FailureCase{"max steps empty text", one_node_doc("", R"({"maxSteps":""})"),
                    "cannot parse integer from empty string"},
        FailureCase{"max steps leading blank", one_node_doc("", R"({"maxSteps":" 7"})"),
                    "invalid digit found in string"},
        FailureCase{"max steps minus", one_node_doc("", R"({"maxSteps":"-7"})"),
                    "invalid digit found in string"},
        FailureCase{"max steps plus alone", one_node_doc("", R"({"maxSteps":"+"})"),
                    "invalid digit found in string"},
        FailureCase{"max steps too large text", one_node_doc("", R"({"maxSteps":"4294967296"})"),
                    "number too large to fit in target type"},
        FailureCase{"stray character after overflow",
                    one_node_doc("", R"({"maxSteps":"4294967296x"})"),
                    "invalid digit found in string"},
        FailureCase{"temperature empty", one_node_doc("", R"({"temperature":""})"),
                    "cannot parse float from empty string"},
        FailureCase{"temperature letters", one_node_doc("", R"({"temperature":"abc"})"),
                    "invalid float literal"},
        FailureCase{"temperature nan(...)", one_node_doc("", R"j({"temperature":"nan(1)"})j"),
                    "invalid float literal"},
        FailureCase{"temperature blank", one_node_doc("", R"({"temperature":" 1"})"),
                    "invalid float literal"},
        FailureCase{"temperature dot only", one_node_doc("", R"({"temperature":"."})"),
                    "invalid float literal"},
        FailureCase{"temperature bare exponent", one_node_doc("", R"({"temperature":"1e"})"),
                    "invalid float literal"},
        FailureCase{"temperature object", one_node_doc("", R"({"temperature":{}})"),
                    "expected number or string"},
        FailureCase{"null tools", one_node_doc("", R"({"tools":null})"),
                    "invalid type: unit value, expected a sequence"},
        FailureCase{"tool object without id", one_node_doc("", R"({"tools":[{"config":{}}]})"),
                    "ToolEntry object must have 'id' string field"},
        FailureCase{"tool with numeric id", one_node_doc("", R"({"tools":[{"id":3}]})"),
                    "ToolEntry object must have 'id' string field"},
        FailureCase{"tool as number", one_node_doc("", R"({"tools":["a",7]})"),
                    "ToolEntry must be a string or object"},
        FailureCase{"flag as text", one_node_doc("", R"({"canStopFeedback":"yes"})"),
                    "invalid type: string \"yes\", expected a boolean"},
        FailureCase{"delta type alias second",
                    one_node_doc("", R"({"deltaType":"a","delta_type":"b"})"),
                    "duplicate field `deltaType`"},
        FailureCase{"alias value read before the duplicate is seen",
                    one_node_doc("", R"({"deltaType":0,"delta_type":"b"})"),
                    "invalid type: integer `0`, expected a string"},
        FailureCase{
            "null version",
            R"({"id":"f","name":"F","description":"","nodes":[],"edges":[],"version":null})",
            "invalid type: unit value, expected a string"},
        // Edges.
        FailureCase{"edge without target", one_edge_doc(R"({"id":"e","source":"a"})"),
                    "missing field `target`"},
        FailureCase{"edge with null animated",
                    one_edge_doc(R"({"id":"e","source":"a","target":"b","animated":null})"),
                    "invalid type: unit value, expected a boolean"},
        FailureCase{"edge as string", one_edge_doc(R"("e")"),
                    "invalid type: string \"e\", expected struct FlowEdge"},
        FailureCase{"edge with numeric handle",
                    one_edge_doc(R"({"id":"e","source":"a","target":"b","sourceHandle":1})"),
                    "invalid type: integer `1`, expected a string"}),
    [](const ::testing::TestParamInfo<FailureCase>& info) {
        // GoogleTest accepts only letters, digits and underscores in a parameter name and requires
        // names to be unique within the suite. The label "max steps 2^32" becomes max_steps_2_32,
        // and "max steps -1" becomes max_steps__1 with two underscores.
        std::string name;
        for (const char* p = info.param.label; *p; ++p) {
            // The cast matters because isalnum is undefined for negative values, which a plain
            // char can hold for bytes outside ASCII.
            name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        }
        return name;
    });

// Checks the part of a type error that says what was found, apart from any document. These texts
// appear after "invalid type: " in the table above.
TEST(FoundText, EscapesStrings) {
    auto describe_found = [](const Json& v) { return kestrova::agents::kFlow.describe(v); };
    // The NUL is appended as a char because it would end a string literal converted from a C
    // string. It has a short escape of its own, as do newline, carriage return and tab, while the
    // escape character 1b falls back to the braced hexadecimal form.
    EXPECT_EQ(describe_found(Json(std::string("a\"b\\c\n\r\t") + '\0' + "\x1b")),
              "string \"a\\\"b\\\\c\\n\\r\\t\\0\\u{1b}\"");
    EXPECT_EQ(describe_found(Json(-3)), "integer `-3`");
    // This is the largest unsigned 64-bit value, 2^64 - 1. Describing it through a signed integer
    // would print -1 instead.
    EXPECT_EQ(describe_found(Json(18446744073709551615ULL)), "integer `18446744073709551615`");
    EXPECT_EQ(describe_found(Json(0.1)), "floating point `0.1`");
    // A whole floating point value keeps its ".0", so the message can't be mistaken for one about
    // an integer.
    EXPECT_EQ(describe_found(Json(-2.0)), "floating point `-2.0`");
    EXPECT_EQ(describe_found(Json(false)), "boolean `false`");
    EXPECT_EQ(describe_found(Json::object()), "map");
}

// The five keys given here are the required ones. The version is left out, so "1.0" has to come
// from the member's initializer and not from the text.
TEST(Reader, ReadsAMinimalDocumentWithDefaults) {
    auto d = read(R"({"id":"f","name":"F","description":"","nodes":[],"edges":[]})");
    ASSERT_TRUE(d.has_value()) << d.error();
    EXPECT_EQ(d->id, "f");
    EXPECT_EQ(d->version, "1.0");
    EXPECT_TRUE(d->nodes.empty());
    EXPECT_TRUE(d->edges.empty());
}

TEST(Reader, AgentSettingsDefaults) {
    // The config is "{}" and not empty, because an empty argument would leave agentConfig out and
    // there would be no settings to look at. Every value checked on c below is thus one that
    // survives when no key is present.
    auto d = read(one_node_doc("", "{}"));
    ASSERT_TRUE(d.has_value()) << d.error();
    const auto& data = d->nodes.at(0).data;
    ASSERT_TRUE(data.agent_config.has_value());
    const auto& c = *data.agent_config;
    EXPECT_EQ(c.system_prompt, "");
    EXPECT_EQ(c.provider, "");
    EXPECT_EQ(c.model_id, "");
    EXPECT_FALSE(c.model.has_value());
    EXPECT_EQ(c.max_steps, 50u);
    EXPECT_FALSE(c.temperature.has_value());
    EXPECT_FALSE(c.can_stop_feedback);
    EXPECT_TRUE(c.tools.empty());
    // These two words come from default_reasoning_format() and default_delta_type(), parsed in the
    // member initializers, so changing either default has to be matched here.
    EXPECT_EQ(c.reasoning_format.word(), "none");
    EXPECT_EQ(c.delta_type.word(), "message");
    EXPECT_FALSE(c.memory_agent.has_value());
    EXPECT_FALSE(c.conversation_memory);
    EXPECT_EQ(data.description, "");
    EXPECT_TRUE(data.reads.empty());
    EXPECT_FALSE(data.max_iterations.has_value());
    EXPECT_EQ(d->nodes[0].position.x, 1.0);
    EXPECT_EQ(d->nodes[0].position.y, 2.5);
}

// Packs many accepted spellings into one document: snake_case aliases, numbers as text, nulls for
// optional fields and keys the reader doesn't know. Some unknown keys are traps. Inside the agent
// settings, "max_iterations":"zz" and "agent_config":5 would be refused if they were read as the
// node data fields of those names, so success shows that each level knows only its own keys.
TEST(Reader, AliasesStringNumbersAndUnknownKeys) {
    auto d = read(one_node_doc(
        R"(,"maxIterations":"3","parent_pipeline":"p","output_agent_id":"o","reads":["x","x"],)"
        R"("writes":null,"payload":[1,2],"canvasThing":{"deep":[null]})",
        R"({"system_prompt":"sp","model_id":"m","max_steps":"+12","temperature":"0.7",)"
        R"("can_stop_feedback":true,"reasoning_format":"think_tags","delta_type":"reasoning",)"
        R"("memory_agent":"mem","conversation_memory":true,"model":null,"max_iterations":"zz",)"
        R"("agent_config":5,"tools":["read_file",{"id":"list_dir","config":{"depth":2},"x":1},)"
        R"({"id":"n","config":null}]})",
        R"(,"parentId":null,"style":{},"selected":true)"));
    ASSERT_TRUE(d.has_value()) << d.error();
    const auto& data = d->nodes.at(0).data;
    EXPECT_EQ(data.max_iterations, 3u);
    EXPECT_EQ(data.parent_pipeline, "p");
    EXPECT_EQ(data.output_agent_id, "o");
    // The repeated entry stays: the list is stored as written and not reduced to a set.
    EXPECT_EQ(data.reads, (std::vector<std::string>{"x", "x"}));
    EXPECT_FALSE(data.writes.has_value());
    EXPECT_EQ(data.payload, Json::parse("[1,2]"));
    EXPECT_FALSE(d->nodes[0].parent_id.has_value());
    // An empty style object still counts as a style, so the optional is set while the width inside
    // it is not. A null, like the one given for parentId above, leaves the optional empty.
    ASSERT_TRUE(d->nodes[0].style.has_value());
    EXPECT_FALSE(d->nodes[0].style->width.has_value());
    const auto& c = *data.agent_config;
    EXPECT_EQ(c.system_prompt, "sp");
    EXPECT_EQ(c.model_id, "m");
    EXPECT_EQ(c.max_steps, 12u);
    // An exact comparison is right here, since the text must be rounded to the same 32-bit value
    // that the compiler gives the literal 0.7f.
    EXPECT_EQ(c.temperature, 0.7f);
    EXPECT_TRUE(c.can_stop_feedback);
    EXPECT_EQ(c.reasoning_format.word(), "think_tags");
    EXPECT_EQ(c.delta_type.word(), "reasoning");
    EXPECT_EQ(c.memory_agent, "mem");
    EXPECT_TRUE(c.conversation_memory);
    ASSERT_EQ(c.tools.size(), 3u);
    EXPECT_EQ(c.tools[0].id, "read_file");
    EXPECT_FALSE(c.tools[0].config.has_value());
    EXPECT_EQ(c.tools[1].id, "list_dir");
    EXPECT_EQ(c.tools[1].config, Json::parse(R"({"depth":2})"));
    // A tool's "config":null is kept as a JSON null inside a set optional, unlike tools[0], where
    // a bare string leaves the optional empty. Code that checks only has_value() will therefore
    // see a config for this entry.
    ASSERT_TRUE(c.tools[2].config.has_value());
    EXPECT_TRUE(c.tools[2].config->is_null());
}

TEST(Reader, LabelIsTheName) {
    std::string doc = one_node_doc("");
    // The search text includes the value "A", so it skips the document's own "name":"F" and hits
    // the node's data. The count 10 is the length of "name":"A" with its quotes and colon. The
    // name has to be replaced and not joined by a label, since having both is refused as a
    // duplicate field.
    doc.replace(doc.find(R"("name":"A")"), 10, R"("label":"L")");
    auto d = read(doc);
    ASSERT_TRUE(d.has_value()) << d.error();
    EXPECT_EQ(d->nodes[0].data.name, "L");
}

// A kind may be written as a string or as an object with one key whose value is null, so "agent"
// and {"agent":null} mean the same. The failure table holds the opposite cases: a value that isn't
// null, two keys, no keys and an unknown word.
TEST(Reader, NodeKinds) {
    struct Case {
        std::string type;
        kestrova::agents::FlowNodeType expected;
    };
    for (const auto& c : std::vector<Case>{
             {R"("pipeline")", kestrova::agents::FlowNodeType::LinearPipeline},
             {R"("linear_pipeline")", kestrova::agents::FlowNodeType::LinearPipeline},
             {R"({"agent":null})", kestrova::agents::FlowNodeType::Agent},
             {R"({"group":null})", kestrova::agents::FlowNodeType::Group},
             {R"("loop_message_trigger")", kestrova::agents::FlowNodeType::LoopMessageTrigger},
             {R"("tool")", kestrova::agents::FlowNodeType::Tool}}) {
        std::string doc = one_node_doc("");
        // The first "agent" with both its quotes is the node's type value, and 7 is its length
        // with the quotes. The replacement carries its own quotes or braces, so c.type has to be
        // complete JSON.
        doc.replace(doc.find(R"("agent")"), 7, c.type);
        auto d = read(doc);
        ASSERT_TRUE(d.has_value()) << c.type << ": " << d.error();
        EXPECT_EQ(d->nodes[0].type, c.expected) << c.type;
    }
}

// Covers the accepted forms of maxSteps and temperature, which may each be a JSON number or a
// string. The refused forms are in the failure table.
TEST(Reader, NumbersGivenAsNumbersOrStrings) {
    struct Case {
        std::string value;
        std::uint32_t steps;
    };
    // 4294967295 is 2^32 - 1, the largest count that fits; the failure table shows 4294967296
    // refused. The last case has 12 characters because of its leading zeros and still fits, so the
    // limit applies to the value and not to the number of digits.
    for (const auto& c : std::vector<Case>{{"12", 12},
                                           {R"("12")", 12},
                                           {R"("+7")", 7},
                                           {"0", 0},
                                           {"4294967295", 4294967295u},
                                           {R"("004294967295")", 4294967295u}}) {
        auto d = read(one_node_doc("", R"({"maxSteps":)" + c.value + "}"));
        ASSERT_TRUE(d.has_value()) << c.value << ": " << d.error();
        EXPECT_EQ(d->nodes[0].data.agent_config->max_steps, c.steps) << c.value;
    }
    struct Real {
        std::string value;
        float expected;
    };
    // Text allows forms that JSON numbers do not, such as "5.", ".5" and a leading plus. "-2E-1"
    // is -2 times 0.1, so -0.2. "1e-60" is far below the smallest 32-bit float and becomes 0
    // without an error.
    for (const auto& c : std::vector<Real>{{"0.7", 0.7f},
                                           {R"("0.7")", 0.7f},
                                           {"1", 1.0f},
                                           {R"("5.")", 5.0f},
                                           {R"(".5")", 0.5f},
                                           {R"("-2E-1")", -0.2f},
                                           {R"("+1e3")", 1000.0f},
                                           {"-3.5", -3.5f},
                                           {R"("1e-60")", 0.0f}}) {
        auto d = read(one_node_doc("", R"({"temperature":)" + c.value + "}"));
        ASSERT_TRUE(d.has_value()) << c.value << ": " << d.error();
        EXPECT_EQ(d->nodes[0].data.agent_config->temperature, c.expected) << c.value;
    }
    // A value too large for 32 bits becomes infinity and is not refused. The number 1e300 still
    // fits a double and overflows only when narrowed, since a float ends near 3.4e38; the text
    // "1e40" passes that limit too. isinf ignores the sign, so "-Infinity" is checked only for
    // being infinite.
    for (const std::string word :
         {R"("inf")", R"("-Infinity")", R"("INF")", "1e300", R"("1e40")"}) {
        auto d = read(one_node_doc("", R"({"temperature":)" + word + "}"));
        ASSERT_TRUE(d.has_value()) << word << ": " << d.error();
        EXPECT_TRUE(std::isinf(*d->nodes[0].data.agent_config->temperature)) << word;
    }
    auto nan = read(one_node_doc("", R"({"temperature":"NaN"})"));
    ASSERT_TRUE(nan.has_value());
    // NaN is unequal to everything, itself included, so an equality check could not pass here.
    EXPECT_TRUE(std::isnan(*nan->nodes[0].data.agent_config->temperature));
    auto none = read(one_node_doc("", R"({"temperature":null})"));
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->nodes[0].data.agent_config->temperature.has_value());
    // Null means no limit was given for maxIterations, which is optional in the node data. The
    // same null for maxSteps is refused, because that setting is a plain count with a default.
    auto iter_null = read(one_node_doc(R"(,"maxIterations":null)"));
    ASSERT_TRUE(iter_null.has_value());
    EXPECT_FALSE(iter_null->nodes[0].data.max_iterations.has_value());
}

// Reading checks shapes, not references. Here two nodes share the id "a", a parent "nobody"
// doesn't exist, the edge starts at an unknown "zz" and its target is empty, and all of it is
// accepted. Code that walks the graph must therefore cope with ids that lead nowhere or that occur
// twice.
TEST(Reader, EdgeDefaultsAndReferencesUnchecked) {
    auto d = read(R"({"id":"f","name":"F","description":"","nodes":[
        {"id":"a","type":"agent","position":{"x":0,"y":0},"data":{"name":"A"},"parentId":"nobody"},
        {"id":"a","type":"tool","position":{"x":0,"y":0},"data":{"name":""}}],
      "edges":[{"id":"e","source":"zz","target":"","sourceHandle":null,"label":"L"}]})");
    ASSERT_TRUE(d.has_value()) << d.error();
    ASSERT_EQ(d->edges.size(), 1u);
    // The edge has no type key, so this is the default; the null sourceHandle reads the same as an
    // absent one.
    EXPECT_EQ(d->edges[0].type, "default");
    EXPECT_FALSE(d->edges[0].source_handle.has_value());
    EXPECT_FALSE(d->edges[0].animated);
    EXPECT_EQ(d->edges[0].label, "L");
    EXPECT_EQ(d->nodes.size(), 2u);
}

TEST(Reader, ToAgentConfig) {
    auto d = read(one_node_doc(R"(,"description":"desc")",
                               R"({"provider":"p","modelId":"m","model":"x:y","maxSteps":3,)"
                               R"("tools":["t"],"temperature":0.5,"canStopFeedback":true,)"
                               R"("systemPrompt":"sp","memoryAgent":"m2"})"));
    ASSERT_TRUE(d.has_value()) << d.error();
    const auto& node = d->nodes[0];
    // The id comes from the node itself, while the name and description come from its data; the
    // agent settings hold none of the three.
    auto config =
        node.data.agent_config->to_agent_config(node.id, node.data.name, node.data.description);
    EXPECT_EQ(config.id.str(), "a");
    EXPECT_EQ(config.name, "A");
    EXPECT_EQ(config.description, "desc");
    EXPECT_EQ(config.provider, "p");
    EXPECT_EQ(config.model_id, "m");
    // The document does set a model, "x:y", so this shows that the conversion leaves the pick
    // behind and does not copy it into the member of the same name.
    EXPECT_FALSE(config.model.has_value());
    EXPECT_EQ(config.max_steps, 3u);
    EXPECT_EQ(config.temperature, 0.5f);
    EXPECT_TRUE(config.can_stop_feedback);
    EXPECT_EQ(config.system_prompt, "sp");
    ASSERT_EQ(config.tools.size(), 1u);
    EXPECT_EQ(config.tools[0].id, "t");
}

// Eight entries go in and three come out, in their original order. The object with an empty url,
// the number, the empty string, the null and the list are skipped without failing the whole call.
TEST(DeclaredImages, TakesUsableEntries) {
    auto d = read(one_node_doc(
        R"(,"payload":{"detail":"low","images":["u1",{"url":"u2","detail":"high"},{"url":""},7,)"
        R"("",{"url":"u3","detail":"auto"},null,[]]})"));
    ASSERT_TRUE(d.has_value()) << d.error();
    auto images = d->nodes[0].data.declared_images();
    ASSERT_EQ(images.size(), 3u);
    EXPECT_EQ(images[0].url, "u1");
    // An entry's own detail wins, and the payload's detail fills in otherwise. "u1" is a bare
    // string, so it takes "low" from the payload; "u2" keeps its own "high"; "u3" says "auto",
    // which counts as no choice, so it gets "low" as well.
    EXPECT_EQ(images[0].detail, "low");
    EXPECT_EQ(images[1].url, "u2");
    EXPECT_EQ(images[1].detail, "high");
    EXPECT_EQ(images[2].url, "u3");
    EXPECT_EQ(images[2].detail, "low");

    auto auto_detail = read(one_node_doc(R"(,"payload":{"detail":"auto","images":["u1"]})"));
    ASSERT_TRUE(auto_detail.has_value());
    auto imgs = auto_detail->nodes[0].data.declared_images();
    ASSERT_EQ(imgs.size(), 1u);
    // With "auto" on the payload too there is nothing left to fall back on, so the detail stays
    // unset and the word "auto" is not passed along.
    EXPECT_FALSE(imgs[0].detail.has_value());

    // The four payloads are absent, a string, an object whose images is not a list, and an object
    // with an empty list. Each document still reads well, because a payload may be any JSON value,
    // and each gives no images.
    for (const std::string payload :
         {"", R"(,"payload":"x")", R"(,"payload":{"images":"u"})", R"(,"payload":{"images":[]})"}) {
        auto r = read(one_node_doc(payload));
        ASSERT_TRUE(r.has_value());
        EXPECT_TRUE(r->nodes[0].data.declared_images().empty()) << payload;
    }
}

// A node payload nested 100,000 levels deep, built in code (each level moved in, so building
// and destroying it never recurse).
Json deep_payload_document() {
    Json payload = "bottom";
    for (int i = 0; i < 100000; ++i) {
        Json outer = Json::object();
        outer["p"] = std::move(payload);
        // Each turn wraps the value so far in one more object under "p", so the nesting grows by
        // one level per turn. The move back keeps the cost of a turn constant, where a copy would
        // walk the whole depth built so far.
        payload = std::move(outer);
    }
    Json doc = Json::parse(one_node_doc(""));
    // The payload is put into an already parsed document, since the text parser would refuse this
    // depth. Subscripting creates the missing "payload" key.
    doc["nodes"][0]["data"]["payload"] = std::move(payload);
    return doc;
}

// The depth limit is tested at both ways in: the text parser, and from_json when it is handed a
// value that never was text. The last part shows that nesting within the limit is not cut or
// refused.
TEST(Reader, RefusesValuesNestedBeyondTheJsonLimitInsteadOfCopyingThem) {
    // As text, the document never becomes a value.
    std::string text =
        one_node_doc(",\"payload\":" + std::string(100000, '[') + std::string(100000, ']'));
    auto parsed = kestrova::platform::json::parse(text);
    ASSERT_FALSE(parsed.has_value());
    // Comparing with depth_failure() ties the parser's refusal to the shared message, while the
    // literal text further down pins its wording and the number 256.
    EXPECT_EQ(parsed.error(), kestrova::platform::json::depth_failure());

    // As a value built some other way, the reader refuses it before copying the payload.
    auto read_deep = kestrova::agents::FlowDefinition::from_json(deep_payload_document());
    ASSERT_FALSE(read_deep.has_value());
    EXPECT_EQ(read_deep.error(), "JSON nested more than 256 levels deep");

    // A payload as deep as the limit allows is kept whole.
    Json payload = 1;
    // Json::array is spelled out so that the braces surely make a one-element list. After 250
    // turns the payload is 250 arrays deep; the document, its node list, the node and its data add
    // four more containers around it, giving 254, which stays within 256.
    for (int i = 0; i < 250; ++i) payload = Json::array({std::move(payload)});
    Json doc = Json::parse(one_node_doc(""));
    // Copied and not moved, because the original is needed for the comparison at the end.
    doc["nodes"][0]["data"]["payload"] = payload;
    auto kept = kestrova::agents::FlowDefinition::from_json(doc);
    ASSERT_TRUE(kept.has_value()) << kept.error();
    EXPECT_EQ(kept->nodes[0].data.payload, payload);
}

}  // namespace
