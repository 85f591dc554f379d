/*
 * Checks that a call by name runs the right tool or ends as an error, and that tool names map both
 * ways to fixed identifiers. Two fake tools make the inner steps visible: FakeTool counts its runs
 * and echoes its parameters, ThrowingTool throws from a chosen step. The first tests hand a
 * context to ToolRegistry directly, while later ones go through ToolExecutor, which holds its own
 * context and registry. Expected tool lists are written out in registration order, so adding,
 * moving or renaming a tool in a family means editing them here.
 */
#include "agent_tools/registry/catalog.h"

#include <atomic>
#include <functional>
#include <map>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_tools/executor/context.h"
#include "agent_tools/executor/dispatcher.h"
#include "agent_tools/families.h"
#include "agent_tools/registry/tool_ids.h"
#include "testing/memory_cap.h"

namespace kestrova::tools {
namespace {

// A tool that records its calls and answers with a tag.
class FakeTool : public Tool {
  public:
    FakeTool(std::string name, std::string category, std::string tag, bool refuse = false)
        : name_(std::move(name)),
          category_(std::move(category)),
          tag_(std::move(tag)),
          refuse_(refuse) {}
    ToolMetadata metadata() const override { return {name_, "d", category_, {}}; }
    [[nodiscard]] ToolResult<Json> execute(Json params, const ExecutionContext&) const override {
        ++executed;
        return Json{{"tag", tag_}, {"params", params}};
    }
    [[nodiscard]] ToolResult<void> validate(const Json&) const override {
        if (refuse_) return std::unexpected(ToolError::InvalidArgument("refused"));
        return {};
    }
    // Mutable because the tool interface's execute is const, and atomic because a tool may be
    // called from several threads at once. Tests keep their own shared_ptr to the tool so that
    // they can read the count after registration.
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
    // After the first registration there are two owners, this test and the registry. Replacing the
    // tool must drop the registry's share, which brings the count from 2 to 1; a registry that
    // still held the old tool somewhere would leave it at 2.
    EXPECT_EQ(first.use_count(), 1);  // the registry let go of it
    // Names are stored both in a map and in an order list, so a replacement that appended the name
    // again would list the tool twice.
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

TEST(ToolExecutorTest, RegistersEveryWorkspaceToolAndOnlyTheFamiliesAskedFor) {
    ToolExecutor exec = workspace_executor(ExecutionContext("/w"), nullptr);
    // The memory, whiteboard and channel tools come last, in their families' order.
    const std::vector<std::string> cloud_tools = {
        "recall_memory",    "carve_memory", "pin_standing_order", "unpin_standing_order",
        "write_whiteboard", "channel_post", "channel_read"};
    std::vector<std::string> order;
    std::map<std::string, std::string> got;
    for (const auto& m : exec.registry.list()) {
        order.push_back(m.name);
        // order keeps these names too, but got leaves them out, so the comparison with want also
        // proves that the seven cloud tools carry the category "memory": one with another category
        // would show up as an extra entry.
        if (m.category == "memory") continue;
        got[m.name] = m.category;
    }
    ASSERT_GE(order.size(), cloud_tools.size());
    EXPECT_EQ(std::vector<std::string>(
                  order.end() - static_cast<std::ptrdiff_t>(cloud_tools.size()), order.end()),
              cloud_tools);
    // 18 rows in want plus 7 cloud tools make 25. The map holds a name once and would hide one
    // listed twice, which this count catches.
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
    // Every family but the cloud ones: exactly the tools above, none of category "memory".
    auto narrowed = workspace_executor(
        ExecutionContext("/w"), nullptr,
        {Family::Files, Family::Code, Family::Checks, Family::Commands, Family::Git});
    EXPECT_EQ(narrowed.registry.size(), want.size());
    std::map<std::string, std::string> narrowed_got;
    for (const auto& m : narrowed.registry.list()) narrowed_got[m.name] = m.category;
    EXPECT_EQ(narrowed_got, want);
    // An explicit empty set means no families, whereas leaving the argument out, as in the first
    // call, registers them all. The executor still works and answers a call with an error.
    auto gone = workspace_executor(ExecutionContext("/w"), nullptr, {});
    EXPECT_EQ(gone.registry.size(), 0u);
    EXPECT_EQ(gone.execute("read_file", Json::object()).error().to_string(),
              "Not found: Tool not found: read_file");
}

TEST(ToolExecutorTest, AFamilySelectionHoldsExactlyItsToolsInTheFixedOrder) {
    const std::vector<std::string> files = {
        "read_file", "read_files", "create_file", "create_files", "edit_file", "search_files",
        "list_dir",  "delete",     "create_dirs", "move_path",    "copy_path"};
    const std::vector<std::string> memory = {"recall_memory", "carve_memory", "pin_standing_order",
                                             "unpin_standing_order"};
    struct Case {
        FamilySet asked;
        std::vector<std::string> want;
    };
    const std::vector<Case> cases = {
        {{Family::Files}, files},
        {{Family::Code}, {"symbols", "references", "code_search", "code_grep"}},
        {{Family::Checks}, {"check_errors"}},
        {{Family::Commands}, {"run_command"}},
        {{Family::Git}, {"git_read"}},
        {{Family::Memory}, memory},
        {{Family::Whiteboard}, {"write_whiteboard"}},
        {{Family::Channels}, {"channel_post", "channel_read"}},
        // Named out of order and twice: still registered once each, in the fixed order.
        {{Family::Channels, Family::Git, Family::Memory, Family::Checks, Family::Git},
         {"check_errors", "git_read", "recall_memory", "carve_memory", "pin_standing_order",
          "unpin_standing_order", "channel_post", "channel_read"}},
        {{Family::Whiteboard, Family::Commands, Family::Code},
         {"symbols", "references", "code_search", "code_grep", "run_command", "write_whiteboard"}},
        {{}, {}},
    };
    const auto every = workspace_executor(ExecutionContext("/w"), nullptr);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        // The same selection through the registry function and through the executor.
        ToolRegistry reg;
        register_workspace_tools(reg, nullptr, c.asked);
        const auto exec = workspace_executor(ExecutionContext("/w"), nullptr, c.asked);
        std::vector<std::string> listed, executor_listed;
        for (const auto& m : reg.list()) listed.push_back(m.name);
        for (const auto& m : exec.registry.list()) executor_listed.push_back(m.name);
        EXPECT_EQ(listed, c.want) << "case " << i;
        EXPECT_EQ(executor_listed, c.want) << "case " << i;
        // A tool of a family not asked for cannot be run through this executor.
        const std::set<std::string> kept(c.want.begin(), c.want.end());
        // For the Git case kept holds one name, so the other 24 of the 25 tools must be refused;
        // for the empty case all 25 are. The check goes through execute, since a list that looks
        // right would not show that a call is refused.
        for (const auto& m : every.registry.list()) {
            if (kept.contains(m.name)) continue;
            auto r = exec.execute(m.name, Json::object());
            ASSERT_FALSE(r) << "case " << i << ": " << m.name;
            EXPECT_EQ(r.error().to_string(), "Not found: Tool not found: " + m.name);
        }
    }
}

// A tool whose body throws what it is told to, in execute or in validate.
class ThrowingTool : public Tool {
  public:
    ThrowingTool(std::string name, std::function<void()> thrower, bool in_validate)
        : name_(std::move(name)), thrower_(std::move(thrower)), in_validate_(in_validate) {}
    ToolMetadata metadata() const override { return {name_, "d", "Test", {}}; }
    [[nodiscard]] ToolResult<Json> execute(Json, const ExecutionContext&) const override {
        // With in_validate_ set, execute answers normally, so an error from such a tool must come
        // from the throw in validate.
        if (!in_validate_) thrower_();
        return Json("answered");
    }
    [[nodiscard]] ToolResult<void> validate(const Json&) const override {
        if (in_validate_) thrower_();
        return {};
    }

  private:
    std::string name_;
    std::function<void()> thrower_;
    bool in_validate_;
};

// Whatever a tool throws, an allocation failure included, ends that call with its error; the
// executor and the process go on answering.
TEST(ToolExecutorTest, AThrowingToolEndsAsItsCallsErrorAndTheProgramGoesOn) {
    struct Case {
        const char* name;
        std::function<void()> thrower;
        std::string error;
    };
    // The three entries expect different messages: bad_alloc has a text of its own, another
    // std::exception adds its what() text, and an int, which is no std::exception and carries no
    // text, needs a catch-all.
    std::vector<Case> cases = {
        {"alloc", [] { throw std::bad_alloc(); }, "Internal error: alloc ran out of memory"},
        {"runtime", [] { throw std::runtime_error("it broke"); },
         "Internal error: runtime failed: it broke"},
        {"odd", [] { throw 42; }, "Internal error: odd failed unexpectedly"},
    };
    // An allocation the system cannot give (the sanitizers end the process on one instead).
    if (!testing::kSanitized) {
        // 2^62 bytes lies below the size limit of a vector<char> on a 64-bit platform, so reserve
        // does not throw length_error but asks the allocator, which fails with bad_alloc. This
        // adds a true allocation failure to the simulated one above.
        cases.push_back({"huge", [] { std::vector<char>().reserve(std::size_t(1) << 62); },
                         "Internal error: huge ran out of memory"});
    }
    ToolRegistry registry;
    auto fine = std::make_shared<FakeTool>("fine", "Test", "ok");
    registry.register_tool(fine);
    for (const auto& c : cases) {
        // Two tools per case, one throwing from execute and one from validate, so the case "odd"
        // also gets "odd_check". Registration has to be finished before the registry is moved into
        // the executor below.
        registry.register_tool(std::make_shared<ThrowingTool>(c.name, c.thrower, false));
        registry.register_tool(
            std::make_shared<ThrowingTool>(std::string(c.name) + "_check", c.thrower, true));
    }
    const ToolExecutor exec(ExecutionContext("/"), std::move(registry));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = exec.execute(c.name, Json::object());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), c.error);
        auto v = exec.execute(std::string(c.name) + "_check", Json::object());
        ASSERT_FALSE(v);
        EXPECT_TRUE(
            v.error().to_string().starts_with("Internal error: " + std::string(c.name) + "_check "))
            << v.error().to_string();
        auto after = exec.execute("fine", Json::object());
        ASSERT_TRUE(after);
        EXPECT_EQ((*after)["tag"], "ok");
    }
    EXPECT_EQ(fine->executed.load(), static_cast<int>(cases.size()));
}

TEST(ToolIdsTest, BothWaysAndExact) {
    EXPECT_EQ(all_rows().size(), 68u);
    EXPECT_EQ(id_for_name("list_dir"), "4453de12-109f-43af-ae62-47d8f1e7da19");
    EXPECT_EQ(name_for_id("4453de12-109f-43af-ae62-47d8f1e7da19"), "list_dir");
    EXPECT_EQ(id_for_name("read_file"), "060e3eab-0580-4c85-bb6b-338848f57245");
    EXPECT_EQ(name_for_id("7c8922ac-c6e8-4e9c-9f9b-6200aef04ab0"), "session_detail");
    EXPECT_FALSE(id_for_name("List_dir"));
    EXPECT_FALSE(name_for_id("4453DE12-109F-43AF-AE62-47D8F1E7DA19"));
    EXPECT_FALSE(name_for_id(""));
    // Sets drop repeats, so sizes of 68 at the end prove that no identifier or name occurs twice.
    // A repeat would hide the later row, since a lookup takes the first match.
    std::set<std::string_view> ids, names;
    for (const auto& row : all_rows()) {
        ids.insert(row.id);
        names.insert(row.name);
        ASSERT_EQ(row.id.size(), 36u);
        for (size_t i = 0; i < row.id.size(); ++i) {
            char c = row.id[i];
            // Groups of 8, 4, 4, 4 and 12 digits: the first hyphen is at index 8, the next at 8 +
            // 1 + 4 = 13, then 18 and 23. Uppercase digits fail, as lookups compare the text
            // exactly.
            bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
            EXPECT_TRUE(hyphen ? c == '-' : ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
                << row.id;
        }
    }
    EXPECT_EQ(ids.size(), 68u);
    EXPECT_EQ(names.size(), 68u);
    // Every tool this executor builds has an identifier.
    ToolExecutor exec = workspace_executor(ExecutionContext("/w"), nullptr);
    // The reverse does not hold: the table has 68 rows, while this executor registers 25 tools. A
    // new workspace tool fails here until it has a row in the table.
    for (const auto& m : exec.registry.list()) EXPECT_TRUE(id_for_name(m.name)) << m.name;
}

}  // namespace
}  // namespace kestrova::tools
