#include "agent_tools/registry/catalog.h"

#include <atomic>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "agent_tools/executor/context.h"
#include "agent_tools/executor/dispatcher.h"
#include "agent_tools/registry/tool_ids.h"

namespace kestrova_agent_tools::registry {
namespace {

using catalog::ToolRegistry;
using core::error::ToolError;
using executor::context::ExecutionContext;
using tool_trait::Json;
using tool_trait::Tool;
using tool_trait::ToolMetadata;
using tool_trait::ToolResult;

// A tool that records its calls and answers with a tag.
class FakeTool : public Tool {
  public:
    FakeTool(std::string name, std::string category, std::string tag, bool refuse = false)
        : name_(std::move(name)),
          category_(std::move(category)),
          tag_(std::move(tag)),
          refuse_(refuse) {}
    ToolMetadata metadata() const override { return {name_, "d", category_, {}}; }
    ToolResult<Json> execute(Json params, const ExecutionContext&) const override {
        ++executed;
        return Json{{"tag", tag_}, {"params", params}};
    }
    ToolResult<void> validate(const Json&) const override {
        if (refuse_) return std::unexpected(ToolError::InvalidArgument("refused"));
        return {};
    }
    mutable std::atomic<int> executed{0};

  private:
    std::string name_, category_, tag_;
    bool refuse_;
};

TEST(ToolRegistryTest, UnknownNameIsNotFoundAndRunsNothing) {
    ToolRegistry reg;
    ExecutionContext ctx("/w");
    EXPECT_TRUE(reg.list().empty());
    auto r = reg.execute("nope", Json::object(), ctx);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "Not found: Tool not found: nope");

    auto tool = std::make_shared<FakeTool>("a", "filesystem", "one");
    reg.register_tool(tool);
    EXPECT_FALSE(reg.execute("A", Json::object(), ctx));
    EXPECT_EQ(tool->executed, 0);
}

TEST(ToolRegistryTest, SecondRegistrationReplacesTheFirst) {
    ToolRegistry reg;
    ExecutionContext ctx("/w");
    auto first = std::make_shared<FakeTool>("a", "filesystem", "one");
    reg.register_tool(first);
    reg.register_tool(std::make_shared<FakeTool>("a", "filesystem", "two"));
    EXPECT_EQ(first.use_count(), 1);  // the registry let go of it
    ASSERT_EQ(reg.list().size(), 1u);
    auto r = reg.execute("a", Json{{"k", 1}}, ctx);
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["tag"], "two");
    EXPECT_EQ((*r)["params"]["k"], 1);
}

TEST(ToolRegistryTest, ValidationFailureStopsTheCall) {
    ToolRegistry reg;
    ExecutionContext ctx("/w");
    auto tool = std::make_shared<FakeTool>("a", "filesystem", "one", true);
    reg.register_tool(tool);
    auto r = reg.execute("a", Json::object(), ctx);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "Invalid argument: refused");
    EXPECT_EQ(tool->executed, 0);
}

TEST(ToolRegistryTest, RemoveCategoryIsExactAndCounts) {
    ToolRegistry reg;
    reg.register_tool(std::make_shared<FakeTool>("m1", "memory", "x"));
    reg.register_tool(std::make_shared<FakeTool>("m2", "memory", "x"));
    reg.register_tool(std::make_shared<FakeTool>("f", "filesystem", "x"));
    EXPECT_EQ(reg.remove_category("Memory"), 0u);
    EXPECT_EQ(reg.remove_category("memory "), 0u);
    EXPECT_EQ(reg.remove_category("nothing"), 0u);
    EXPECT_EQ(reg.remove_category("memory"), 2u);
    ASSERT_EQ(reg.list().size(), 1u);
    EXPECT_EQ(reg.list()[0].name, "f");
}

TEST(ToolExecutorTest, RegistersEveryWorkspaceToolAndNarrows) {
    executor::dispatcher::ToolExecutor exec(ExecutionContext("/w"), nullptr);
    // The memory, whiteboard and channel tools come last, in their families' order.
    const std::vector<std::string> cloud_tools = {
        "recall_memory",    "carve_memory", "pin_standing_order", "unpin_standing_order",
        "write_whiteboard", "channel_post", "channel_read"};
    std::vector<std::string> order;
    std::map<std::string, std::string> got;
    for (const auto& m : exec.registry.list()) {
        order.push_back(m.name);
        if (m.category == "memory") continue;
        got[m.name] = m.category;
    }
    ASSERT_GE(order.size(), cloud_tools.size());
    EXPECT_EQ(std::vector<std::string>(
                  order.end() - static_cast<std::ptrdiff_t>(cloud_tools.size()), order.end()),
              cloud_tools);
    EXPECT_EQ(order.size(), 18u + cloud_tools.size());
    const std::map<std::string, std::string> want = {
        {"read_file", "filesystem"},   {"read_files", "filesystem"},
        {"create_file", "filesystem"}, {"create_files", "filesystem"},
        {"edit_file", "filesystem"},   {"search_files", "filesystem"},
        {"list_dir", "filesystem"},    {"delete", "filesystem"},
        {"create_dirs", "filesystem"}, {"move_path", "filesystem"},
        {"copy_path", "filesystem"},   {"symbols", "codebase"},
        {"references", "codebase"},    {"code_search", "codebase"},
        {"code_grep", "codebase"},     {"check_errors", "diagnostics"},
        {"run_command", "shell"},      {"git_read", "git"}};
    EXPECT_EQ(got, want);
    auto narrowed = std::move(exec).without_memory().without_category("tasks");
    EXPECT_EQ(narrowed.registry.size(), want.size());
    auto gone = std::move(narrowed)
                    .without_category("filesystem")
                    .without_category("codebase")
                    .without_category("diagnostics")
                    .without_category("shell")
                    .without_category("git");
    EXPECT_EQ(gone.registry.size(), 0u);
    EXPECT_EQ(gone.execute("read_file", Json::object()).error().to_string(),
              "Not found: Tool not found: read_file");
}

TEST(ToolIdsTest, BothWaysAndExact) {
    EXPECT_EQ(tool_ids::all_rows().size(), 68u);
    EXPECT_EQ(tool_ids::id_for_name("list_dir"), "4453de12-109f-43af-ae62-47d8f1e7da19");
    EXPECT_EQ(tool_ids::name_for_id("4453de12-109f-43af-ae62-47d8f1e7da19"), "list_dir");
    EXPECT_EQ(tool_ids::id_for_name("read_file"), "060e3eab-0580-4c85-bb6b-338848f57245");
    EXPECT_EQ(tool_ids::name_for_id("7c8922ac-c6e8-4e9c-9f9b-6200aef04ab0"), "session_detail");
    EXPECT_FALSE(tool_ids::id_for_name("List_dir"));
    EXPECT_FALSE(tool_ids::name_for_id("4453DE12-109F-43AF-AE62-47D8F1E7DA19"));
    EXPECT_FALSE(tool_ids::name_for_id(""));
    std::set<std::string_view> ids, names;
    for (const auto& row : tool_ids::all_rows()) {
        ids.insert(row.id);
        names.insert(row.name);
        ASSERT_EQ(row.id.size(), 36u);
        for (size_t i = 0; i < row.id.size(); ++i) {
            char c = row.id[i];
            bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
            EXPECT_TRUE(hyphen ? c == '-' : ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
                << row.id;
        }
    }
    EXPECT_EQ(ids.size(), 68u);
    EXPECT_EQ(names.size(), 68u);
    // Every tool this executor builds has an identifier.
    executor::dispatcher::ToolExecutor exec(ExecutionContext("/w"), nullptr);
    for (const auto& m : exec.registry.list()) EXPECT_TRUE(tool_ids::id_for_name(m.name)) << m.name;
}

}  // namespace
}  // namespace kestrova_agent_tools::registry
