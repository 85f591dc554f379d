/*
 * Pins the palette and its JSON form: order of groups and entries, wiring names, properties and
 * defaults. Tests build a fresh catalogue, look up entries by name and compare fields or the
 * dumped text. Since dumped strings are compared whole, a change in member order fails them just
 * as a changed value does. The last test builds its own values to reach optional members that the
 * catalogue leaves unset.
 */
#include "agents/flows/catalog.h"

#include <gtest/gtest.h>

namespace {

using namespace kestrova::agents;
using Strings = std::vector<std::string>;

// Returns a reference into the given groups, so the caller must keep them in a variable for as
// long as it uses the entry. The first match wins; an unknown name throws, which fails the test
// with that name in the message.
const ComponentEntry& entry(const std::vector<ComponentGroup>& groups, const std::string& name) {
    for (const auto& g : groups) {
        for (const auto& c : g.components) {
            if (c.name == name) return c;
        }
    }
    throw std::runtime_error("no entry " + name);
}

TEST(Catalog, GroupsAndEntriesInOrder) {
    auto groups = component_catalog();
    Strings titles;
    std::size_t entries = 0;
    for (const auto& g : groups) {
        titles.push_back(g.title);
        entries += g.components.size();
    }
    EXPECT_EQ(titles, (Strings{"Agents", "Pipelines", "Triggers", "Inputs", "Outputs", "Containers",
                               "Memory", "Tools"}));
    EXPECT_EQ(entries, 30u);
    // Relies on Tools being the last group, which the title check above has pinned.
    const auto& tools = groups.back().components;
    ASSERT_EQ(tools.size(), 18u);
    Strings tool_names;
    for (const auto& t : tools) {
        EXPECT_EQ(t.node_type, "tool");
        // The id is not part of the built catalogue, so it must still be unset.
        EXPECT_FALSE(t.tool_id.has_value());
        tool_names.push_back(t.name);
    }
    EXPECT_EQ(tool_names,
              (Strings{"read_file", "read_files", "create_file", "create_files", "create_dirs",
                       "edit_file", "delete", "copy_path", "move_path", "search_files", "list_dir",
                       "code_search", "code_grep", "symbols", "references", "check_errors",
                       "git_read", "run_command"}));
    EXPECT_EQ(groups[1].components[0].name, "Linear");
    EXPECT_EQ(groups[1].components[0].node_type, "linear_pipeline");
    EXPECT_EQ(groups[1].components[2].node_type, "feedback_loop");
}

TEST(Catalog, AgentEntry) {
    auto groups = component_catalog();
    const auto& agent = entry(groups, "LLM Agent");
    Strings keys;
    for (const auto& p : agent.properties) keys.push_back(p.key);
    EXPECT_EQ(keys, (Strings{"name", "description", "systemPrompt", "model", "maxSteps",
                             "temperature", "canStopFeedback", "reasoningFormat", "deltaType"}));
    EXPECT_EQ(agent.output_match_components,
              (Strings{"agent", "linear_pipeline", "parallel_pipeline", "feedback_loop",
                       "text_output", "events_output", "chat_output"}));
    Strings inputs{"agent",         "linear_pipeline", "parallel_pipeline",
                   "feedback_loop", "message_trigger", "image_input"};
    // One "tool" per tool row, after the six other feeders: 6 + 18 = 24 names, in table order.
    inputs.insert(inputs.end(), 18, "tool");
    EXPECT_EQ(agent.input_match_components, inputs);
    // Index 4 is maxSteps: name and description take 0 and 1, systemPrompt 2 and model 3.
    EXPECT_EQ(to_json(agent.properties[4]).dump(),
              R"({"key":"maxSteps","label":"Max Steps","field":"number","default":50})");
    EXPECT_EQ(to_json(agent.properties[1]).dump(),
              R"({"key":"description","label":"Description","field":"textarea"})");
    EXPECT_EQ(to_json(agent.properties[0]).dump(),
              R"({"key":"name","label":"Name","field":"text","placeholder":"My component"})");
    // The default is written before the options, though the helpers set the options first; the
    // order comes from to_json.
    EXPECT_EQ(to_json(agent.properties[7]).dump(),
              R"({"key":"reasoningFormat","label":"Reasoning Format","field":"select",)"
              R"("default":"none","options":["none","think_tags","reasoning_content"]})");
}

TEST(Catalog, OtherEntries) {
    auto groups = component_catalog();
    // Only name and description, as a linear pipeline adds no properties of its own.
    EXPECT_EQ(entry(groups, "Linear").properties.size(), 2u);
    EXPECT_EQ(entry(groups, "Linear").input_match_components,
              (Strings{"agent", "linear_pipeline", "parallel_pipeline", "feedback_loop",
                       "message_trigger"}));
    const auto& chat = entry(groups, "Chat");
    EXPECT_TRUE(chat.output_match_components.empty());
    EXPECT_EQ(chat.input_match_components,
              (Strings{"agent", "linear_pipeline", "parallel_pipeline", "feedback_loop"}));
    EXPECT_TRUE(entry(groups, "Message Trigger").input_match_components.empty());
    // Index 2 is the first property after the two common ones.
    EXPECT_EQ(to_json(entry(groups, "Feedback Loop").properties[2]).dump(),
              R"({"key":"maxIterations","label":"Max Iterations","field":"number","default":4})");
    // The placeholder is optional; an unset one would compare unequal to the text, so presence is
    // checked as well.
    EXPECT_EQ(entry(groups, "Message Trigger").properties[2].placeholder,
              "The message that starts the flow\u2026");
    EXPECT_EQ(entry(groups, "Image").properties[2].placeholder, "https://\u2026 or a data: URI");
    // Two common properties plus six toggles.
    EXPECT_EQ(entry(groups, "Events").properties.size(), 8u);
    EXPECT_EQ(entry(groups, "Image").output_match_components, (Strings{"agent"}));

    auto group = entry(groups, "Group");
    auto flow = entry(groups, "Flow");
    EXPECT_EQ(group.properties[2].default_value, Json("slate"));
    EXPECT_EQ(flow.properties[2].default_value, Json("fuchsia"));
    // Both kinds draw on one colour list, so only their defaults may differ.
    EXPECT_EQ(group.properties[2].options, flow.properties[2].options);
    EXPECT_EQ(group.properties[2].options->size(), 8u);
}

TEST(Catalog, JsonFormHasNoToolIdOrOptionsBy) {
    const std::string text = to_json(component_catalog()).dump();
    // Searches the whole text, so a single entry or property with the member would fail the check.
    EXPECT_EQ(text.find("toolId"), std::string::npos);
    EXPECT_EQ(text.find("optionsBy"), std::string::npos);
    // Searching backwards from position 0 can match only at the very start, so a result of 0 means
    // that the text begins with this prefix.
    EXPECT_EQ(
        text.rfind(R"([{"title":"Agents","components":[{"name":"LLM Agent","nodeType":"agent",)"
                   R"("inputMatchComponents":[)",
                   0),
        0u);
}

TEST(Catalog, ToolIdAndOptionsByWhenSet) {
    ComponentEntry e;
    e.name = "read_file";
    e.tool_id = "0000";
    e.node_type = "tool";
    // The three lists were left empty and must print as [], not as null or as missing members.
    EXPECT_EQ(to_json(e).dump(),
              R"({"name":"read_file","toolId":"0000","nodeType":"tool",)"
              R"("inputMatchComponents":[],"outputMatchComponents":[],"properties":[]})");
    PropertySpec p = prop("k", "K", "select");
    // Only options_by is set, so neither "default", "options" nor "placeholder" may show up in the
    // expected text.
    p.options_by = OptionsBy{"provider", {{"a", {"x", "y"}}}};
    EXPECT_EQ(to_json(p).dump(),
              R"({"key":"k","label":"K","field":"select","optionsBy":{"key":"provider",)"
              R"("map":{"a":["x","y"]}}})");
}

}  // namespace
