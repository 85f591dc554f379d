#pragma once

#include <optional>
#include <span>
#include <string_view>

// The stable identifiers by which flow documents and the composer's palette name
// tools. The table is shared with stored documents: rows never change.
namespace kestrova::tools {

struct ToolIdRow {
    std::string_view id;
    std::string_view name;
};

std::span<const ToolIdRow> all_rows();
std::optional<std::string_view> id_for_name(std::string_view name);
std::optional<std::string_view> name_for_id(std::string_view id);

}  // namespace kestrova::tools
