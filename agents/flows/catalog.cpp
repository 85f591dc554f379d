/*
 * Builds the palette from a fixed table of entries and turns it into JSON. For each table row,
 * output_targets gives the kinds its output may reach; the catalogue reverses that relation to get
 * the inputs, so both directions come from one source. Properties are put together by small
 * helpers that take a spec by value and return it with one more part set, which lets the calls
 * nest. The to_json overloads then walk from groups to entries to properties, adding members in
 * the order in which they are to appear.
 */
#include "agents/flows/catalog.h"

#include <utility>

namespace kestrova::agents {

namespace {

// Shared by Group and Flow, which offer the same colours and differ only in the default. A default
// has to be one of these names to match an option.
const std::vector<std::string> kColors{"slate", "violet", "sky",  "emerald",
                                       "amber", "rose",   "cyan", "fuchsia"};

PropertySpec with_default(PropertySpec spec, Json value) {
    spec.default_value = std::move(value);
    return spec;
}

// One row of the palette. Several rows may have the same type, as the tools do; the name tells
// them apart.
struct Entry {
    const char* group;
    const char* name;
    FlowNodeType type;
};

// The palette in order; a new group starts where the title changes.
const Entry kEntries[] = {
    {"Agents", "LLM Agent", FlowNodeType::Agent},
    {"Pipelines", "Linear", FlowNodeType::LinearPipeline},
    {"Pipelines", "Parallel", FlowNodeType::ParallelPipeline},
    {"Pipelines", "Feedback Loop", FlowNodeType::FeedbackLoop},
    {"Triggers", "Message Trigger", FlowNodeType::MessageTrigger},
    {"Inputs", "Image", FlowNodeType::ImageInput},
    {"Outputs", "Text Output", FlowNodeType::TextOutput},
    {"Outputs", "Events", FlowNodeType::EventsOutput},
    {"Outputs", "Chat", FlowNodeType::ChatOutput},
    {"Containers", "Group", FlowNodeType::Group},
    {"Containers", "Flow", FlowNodeType::Flow},
    {"Memory", "Memory", FlowNodeType::BasicMemory},
    {"Tools", "read_file", FlowNodeType::Tool},
    {"Tools", "read_files", FlowNodeType::Tool},
    {"Tools", "create_file", FlowNodeType::Tool},
    {"Tools", "create_files", FlowNodeType::Tool},
    {"Tools", "create_dirs", FlowNodeType::Tool},
    {"Tools", "edit_file", FlowNodeType::Tool},
    {"Tools", "delete", FlowNodeType::Tool},
    {"Tools", "copy_path", FlowNodeType::Tool},
    {"Tools", "move_path", FlowNodeType::Tool},
    {"Tools", "search_files", FlowNodeType::Tool},
    {"Tools", "list_dir", FlowNodeType::Tool},
    {"Tools", "code_search", FlowNodeType::Tool},
    {"Tools", "code_grep", FlowNodeType::Tool},
    {"Tools", "symbols", FlowNodeType::Tool},
    {"Tools", "references", FlowNodeType::Tool},
    {"Tools", "check_errors", FlowNodeType::Tool},
    {"Tools", "git_read", FlowNodeType::Tool},
    {"Tools", "run_command", FlowNodeType::Tool},
};

// Keeps order and repeats, so the result lines up with the list of kinds passed in.
std::vector<std::string> names(const std::vector<FlowNodeType>& types) {
    std::vector<std::string> out;
    out.reserve(types.size());
    for (auto t : types) out.emplace_back(node_type_name(t));
    return out;
}

}  // namespace

// Copies the three texts into the spec and leaves its optional parts unset, so they stay out of
// the JSON until a helper sets them.
PropertySpec prop(std::string_view key, std::string_view label, std::string_view field) {
    PropertySpec spec;
    spec.key = std::string(key);
    spec.label = std::string(label);
    spec.field = std::string(field);
    return spec;
}

PropertySpec with_options(PropertySpec spec, const std::vector<std::string>& options) {
    spec.options = options;
    return spec;
}

PropertySpec with_placeholder(PropertySpec spec, std::string_view placeholder) {
    spec.placeholder = std::string(placeholder);
    return spec;
}

std::vector<PropertySpec> common_properties() {
    return {with_placeholder(prop("name", "Name", "text"), "My component"),
            prop("description", "Description", "textarea")};
}

// Returns only what a kind adds to the common properties. The order here is the order in the entry
// and in its JSON.
std::vector<PropertySpec> kind_properties(FlowNodeType type) {
    switch (type) {
        // Temperature has no default, so its JSON has no "default" member at all. For the two
        // selects, the default is also one of the listed options.
        case FlowNodeType::Agent:
            return {
                prop("systemPrompt", "System Prompt", "textarea"),
                prop("model", "Model", "model"),
                with_default(prop("maxSteps", "Max Steps", "number"), 50),
                prop("temperature", "Temperature", "number"),
                with_default(prop("canStopFeedback", "Can Stop Feedback", "toggle"), false),
                with_default(with_options(prop("reasoningFormat", "Reasoning Format", "select"),
                                          {"none", "think_tags", "reasoning_content"}),
                             "none"),
                with_default(with_options(prop("deltaType", "Delta Type", "select"),
                                          {"message", "reasoning"}),
                             "message"),
            };
        case FlowNodeType::FeedbackLoop:
            // What the editor offers for a new loop; a document without the key runs with the
            // loop's own limit.
            return {with_default(prop("maxIterations", "Max Iterations", "number"), 4)};
        case FlowNodeType::MessageTrigger:
            return {with_placeholder(prop("message", "Message", "textarea"),
                                     "The message that starts the flow\u2026")};
        case FlowNodeType::ImageInput:
            return {with_placeholder(prop("images", "Images", "image_list"),
                                     "https://\u2026 or a data: URI"),
                    with_default(
                        with_options(prop("detail", "Detail", "select"), {"auto", "low", "high"}),
                        "auto")};
        case FlowNodeType::EventsOutput:
            return {with_default(prop("showStream", "Stream Deltas", "toggle"), true),
                    with_default(prop("showLegs", "LLM Legs", "toggle"), true),
                    with_default(prop("showTools", "Tool Calls", "toggle"), true),
                    with_default(prop("showLifecycle", "Agent Lifecycle", "toggle"), true),
                    with_default(prop("showPipeline", "Pipeline Steps", "toggle"), true),
                    with_default(prop("showMemory", "Memory Updates", "toggle"), true)};
        case FlowNodeType::Group:
            return {with_default(with_options(prop("color", "Color", "color"), kColors), "slate")};
        case FlowNodeType::Flow:
            return {
                with_default(with_options(prop("color", "Color", "color"), kColors), "fuchsia")};
        // Kinds without a case, such as the linear pipeline or a tool, end up with just the common
        // properties.
        default:
            return {};
    }
}

// The single source for wiring in both directions: a change here alters the outputs of this kind
// and the inputs of each kind it lists. The order carries over to the output names in the
// catalogue.
std::vector<FlowNodeType> output_targets(FlowNodeType type) {
    switch (type) {
        case FlowNodeType::Agent:
        case FlowNodeType::FeedbackLoop:
        case FlowNodeType::LinearPipeline:
        case FlowNodeType::ParallelPipeline:
            return {FlowNodeType::Agent,
                    FlowNodeType::LinearPipeline,
                    FlowNodeType::ParallelPipeline,
                    FlowNodeType::FeedbackLoop,
                    FlowNodeType::TextOutput,
                    FlowNodeType::EventsOutput,
                    FlowNodeType::ChatOutput};
        // Route has no row in the table, so this case adds nothing to the catalogue's input lists;
        // the message trigger does have one and shows up there.
        case FlowNodeType::Route:
        case FlowNodeType::MessageTrigger:
            return {FlowNodeType::Agent, FlowNodeType::LinearPipeline,
                    FlowNodeType::ParallelPipeline, FlowNodeType::FeedbackLoop};
        case FlowNodeType::ImageInput:
        case FlowNodeType::Tool:
            return {FlowNodeType::Agent};
        // An empty list marks a kind whose output cannot be wired on, such as a chat output or a
        // group.
        default:
            return {};
    }
}

std::vector<ComponentGroup> component_catalog() {
    // Which kinds feed each kind: one name per catalogue entry whose outputs reach it.
    std::map<FlowNodeType, std::vector<std::string>> inputs;
    // A full pass of its own, because an entry can be fed by later ones: the agent is the first
    // row, yet the tools that feed it come last.
    for (const auto& e : kEntries) {
        for (auto target : output_targets(e.type)) {
            // Added once per row and not once per kind, so the 18 tool rows put "tool" into the
            // agent's list 18 times.
            inputs[target].emplace_back(node_type_name(e.type));
        }
    }
    std::vector<ComponentGroup> groups;
    for (const auto& e : kEntries) {
        // Compares only with the last group, so rows of one group must stay next to each other in
        // the table; a title that came back later would open a second group of the same name.
        if (groups.empty() || groups.back().title != e.group) {
            groups.push_back(ComponentGroup{e.group, {}});
        }
        ComponentEntry entry;
        entry.name = e.name;
        entry.node_type = std::string(node_type_name(e.type));
        // A lookup that adds nothing to the map. A kind that no row feeds, such as the message
        // trigger, keeps an empty list.
        if (auto it = inputs.find(e.type); it != inputs.end()) {
            entry.input_match_components = it->second;
        }
        entry.output_match_components = names(output_targets(e.type));
        entry.properties = common_properties();
        // The kind's own properties follow the two common ones, so the first of them sits at index
        // 2. They are moved out of a temporary vector that lives until the loop ends.
        for (auto& p : kind_properties(e.type)) entry.properties.push_back(std::move(p));
        groups.back().components.push_back(std::move(entry));
    }
    return groups;
}

OrderedJson to_json(const OptionsBy& options_by) {
    // Starts as an object so that it would print as {} and not as null if nothing were added. The
    // same holds for the arrays below, which print as [] when empty.
    OrderedJson j = OrderedJson::object();
    j["key"] = options_by.key;
    OrderedJson map = OrderedJson::object();
    // The source is a std::map, so the values come out in sorted key order, not in the order they
    // were added.
    for (const auto& [value, options] : options_by.map) map[value] = options;
    j["map"] = std::move(map);
    return j;
}

OrderedJson to_json(const PropertySpec& spec) {
    OrderedJson j = OrderedJson::object();
    j["key"] = spec.key;
    j["label"] = spec.label;
    j["field"] = spec.field;
    // Tests whether a default is present, not what it is, so a default of false is still written.
    // Json and OrderedJson are different types; going through text turns one into the other.
    if (spec.default_value) j["default"] = OrderedJson::parse(spec.default_value->dump());
    if (spec.options) j["options"] = *spec.options;
    if (spec.options_by) j["optionsBy"] = to_json(*spec.options_by);
    if (spec.placeholder) j["placeholder"] = *spec.placeholder;
    return j;
}

OrderedJson to_json(const ComponentEntry& entry) {
    OrderedJson j = OrderedJson::object();
    j["name"] = entry.name;
    // The catalogue built above leaves this unset, so the member appears only if a caller has
    // filled it in before the conversion.
    if (entry.tool_id) j["toolId"] = *entry.tool_id;
    j["nodeType"] = entry.node_type;
    j["inputMatchComponents"] = entry.input_match_components;
    j["outputMatchComponents"] = entry.output_match_components;
    OrderedJson properties = OrderedJson::array();
    for (const auto& p : entry.properties) properties.push_back(to_json(p));
    j["properties"] = std::move(properties);
    return j;
}

OrderedJson to_json(const ComponentGroup& group) {
    OrderedJson j = OrderedJson::object();
    j["title"] = group.title;
    OrderedJson components = OrderedJson::array();
    for (const auto& c : group.components) components.push_back(to_json(c));
    j["components"] = std::move(components);
    return j;
}

// Gives a bare array with no object around it; an empty palette becomes [].
OrderedJson to_json(const std::vector<ComponentGroup>& groups) {
    OrderedJson j = OrderedJson::array();
    for (const auto& g : groups) j.push_back(to_json(g));
    return j;
}

}  // namespace kestrova::agents
