// The component catalogue: the palette of the flow editor, built in code on every call.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/flows/types/node.h"

namespace kestrova::agents {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Options that depend on the value of another property.
struct OptionsBy {
    std::string key;
    std::map<std::string, std::vector<std::string>> map;
};

// One editable property of a component.
struct PropertySpec {
    std::string key;
    std::string label;
    std::string field;  // "text", "textarea", "model", "number", "toggle", "select", ...
    std::optional<Json> default_value;
    std::optional<std::vector<std::string>> options;
    std::optional<OptionsBy> options_by;
    std::optional<std::string> placeholder;
};

struct ComponentEntry {
    std::string name;
    std::optional<std::string> tool_id;  // filled by the composer from the tool-id table
    std::string node_type;
    std::vector<std::string> input_match_components;
    std::vector<std::string> output_match_components;
    std::vector<PropertySpec> properties;
};

struct ComponentGroup {
    std::string title;
    std::vector<ComponentEntry> components;
};

PropertySpec prop(std::string_view key, std::string_view label, std::string_view field);
PropertySpec with_options(PropertySpec spec, const std::vector<std::string>& options);
PropertySpec with_placeholder(PropertySpec spec, std::string_view placeholder);

// "name" and "description", which every component has.
std::vector<PropertySpec> common_properties();
// The properties of one node kind (empty for most kinds).
std::vector<PropertySpec> kind_properties(FlowNodeType type);
// The node kinds a kind's output can be wired into, in order.
std::vector<FlowNodeType> output_targets(FlowNodeType type);

// The palette: 8 groups, 30 entries.
std::vector<ComponentGroup> component_catalog();

// JSON forms with members in declared order; absent optional members are left out.
OrderedJson to_json(const OptionsBy& options_by);
OrderedJson to_json(const PropertySpec& spec);
OrderedJson to_json(const ComponentEntry& entry);
OrderedJson to_json(const ComponentGroup& group);
OrderedJson to_json(const std::vector<ComponentGroup>& groups);

}  // namespace kestrova::agents
