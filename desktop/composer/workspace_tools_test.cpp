// The workspace tools adapter over a real project folder and its code-index store.
#include "desktop/composer/workspace_tools.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "desktop/composer/run_tools.h"

namespace kestrova::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Gives each test its own folder below /tmp, with a project holding "a.txt" and a HOME beside the
// project, so that the index store made for the project lands in the test's folder and goes with
// it.
class WorkspaceTools : public ::testing::Test {
  protected:
    void SetUp() override {
        // A writable array, because mkdtemp replaces the X's in place and returns the same buffer.
        char tmpl[] = "/tmp/kestrova-wstools-XXXXXX";
        root_ = mkdtemp(tmpl);
        // Must come before a test builds an executor, which places its index below HOME. The
        // "home" folder itself is not created here.
        setenv("HOME", (root_ / "home").c_str(), 1);
        fs::create_directories(root_ / "project");
        // The temporary stream closes at the end of the statement, so the text is on disk before
        // the test body starts.
        std::ofstream(root_ / "project" / "a.txt") << "alpha\n";
    }
    void TearDown() override { fs::remove_all(root_); }
    fs::path root_;
};

TEST_F(WorkspaceTools, ExecutorHoldsNoMemoryOrTaskToolsAndTheManagerHoldsEveryOtherOne) {
    auto executor = build_workspace_executor((root_ / "project").string());
    ASSERT_TRUE(executor) << executor.error();
    std::set<std::string> names;
    // Two collections of the same names: the vector checks the order, and the set is compared
    // later with the manager's tools, whose order is not checked.
    std::vector<std::string> order;
    for (const auto& m : executor->registry.list()) {
        EXPECT_NE(m.category, "memory") << m.name;
        EXPECT_NE(m.category, "tasks") << m.name;
        names.insert(m.name);
        order.push_back(m.name);
    }
    // A model sees them in the families' registration order.
    EXPECT_EQ(order, (std::vector<std::string>{
                         "read_file", "read_files", "create_file", "create_files", "edit_file",
                         "search_files", "list_dir", "delete", "create_dirs", "move_path",
                         "copy_path", "symbols", "references", "code_search", "code_grep",
                         "check_errors", "run_command", "git_read"}));
    // The file, code, diagnostics, command and git tools: eighteen in all.
    EXPECT_EQ(names, (std::set<std::string>{"check_errors", "code_grep", "code_search", "copy_path",
                                            "create_dirs", "create_file", "create_files", "delete",
                                            "edit_file", "git_read", "list_dir", "move_path",
                                            "read_file", "read_files", "references", "run_command",
                                            "search_files", "symbols"}));
    // Compared with the canonical path, since the temporary folder may itself be reached through a
    // symbolic link.
    EXPECT_EQ(executor->context.workspace_root, fs::canonical(root_ / "project"));
    // The project's index folder and store were made below the per-user folder.
    EXPECT_TRUE(fs::exists(root_ / "home" / ".kestrova" / "WORKSPACE"));

    // The trailing "/." spells the same folder another way. This second build also opens the
    // project's store while the first executor is still alive.
    auto manager = build_workspace_tools((root_ / "project").string() + "/.");
    ASSERT_TRUE(manager) << manager.error();
    std::set<std::string> managed;
    for (const auto& tool : manager->list()) managed.insert(std::string(tool->id()));
    EXPECT_EQ(managed, names);
}

// Each way a project can fail to be a folder is told with what to do about it.
TEST_F(WorkspaceTools, ProjectsThatAreNotFoldersAreToldWithWhatToDo) {
    const std::string project = (root_ / "project").string();
    const std::string file = project + "/a.txt";
    // A named pipe exists but is neither a folder nor a regular file, which reaches the plain "is
    // not a folder" wording.
    ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0600), 0);
    const struct {
        std::string folder;
        std::string error;
    } cases[] = {
        {(root_ / "missing").string(),
         "The project folder \"" + (root_ / "missing").string() +
             "\" does not exist: check the path in the Project field."},
        {file + "/below", "The project folder \"" + file +
                              "/below\" does not exist: check the path in the "
                              "Project field."},
        {"", "The project folder \"\" does not exist: check the path in the Project field."},
        {file, "The project folder \"" + file +
                   "\" is a file, not a folder: put the folder that holds "
                   "it, \"" +
                   project + "\", in the Project field."},
        {file + "/", "The project folder \"" + file +
                         "/\" is a file, not a folder: put the folder that "
                         "holds it, \"" +
                         project + "\", in the Project field."},
        {(root_ / "pipe").string(), "The project folder \"" + (root_ / "pipe").string() +
                                        "\" is not a folder: put the "
                                        "folder that holds it, \"" +
                                        root_.string() + "\", in the Project field."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        // Goes through the executor builder and not straight to project_folder_problem(), so it
        // also checks that the message reaches the caller unchanged.
        auto executor = build_workspace_executor(c.folder);
        ASSERT_FALSE(executor);
        EXPECT_EQ(executor.error(), c.error);
    }
    // A relative name has no folder to point to.
    const auto here = fs::current_path();
    // The working directory belongs to the whole process, so it is put back below for the tests
    // that follow and before TearDown removes this folder. The checks in between are EXPECTs,
    // which let the test run on to that line when they fail.
    fs::current_path(project);
    EXPECT_EQ(project_folder_problem("a.txt"),
              "The project folder \"a.txt\" is a file, not a folder: put a folder's path in the "
              "Project field.");
    // A relative path is fine as long as it names a folder.
    EXPECT_EQ(project_folder_problem("."), std::nullopt);
    fs::current_path(here);
}

TEST(EngineToolDeclaration, RequiredOnlyNoDefaultsSortedKeys) {
    // "path" is required and has a default, "items" is an optional array, and "limit" is required
    // with a default; none of the defaults may show in the declaration.
    tools::ToolMetadata m{"t",
                          "does t",
                          "filesystem",
                          {tools::ToolParameter{"path", "where", "string", json("."), true},
                           tools::ToolParameter{"items", "list", "array", std::nullopt, false},
                           tools::ToolParameter{"limit", "how many", "integer", json(5), true}}};
    // The text is compared whole, so key order counts: the properties are sorted as items, limit,
    // path, while "required" keeps the declared order, path then limit.
    EXPECT_EQ(
        declaration_of(m).dump(),
        R"({"function":{"description":"does t","name":"t","parameters":{"properties":{"items":{"description":"list","type":"array"},"limit":{"description":"how many","type":"integer"},"path":{"description":"where","type":"string"}},"required":["path","limit"],"type":"object"}},"type":"function"})");
    // With no parameters, both containers must still be present and empty.
    tools::ToolMetadata bare{"b", "", "x", {}};
    EXPECT_EQ(declaration_of(bare)["function"]["parameters"].dump(),
              R"({"properties":{},"required":[],"type":"object"})");
}

TEST_F(WorkspaceTools, ExecuteGivesTextsAndToolErrors) {
    auto manager = build_workspace_tools((root_ / "project").string());
    ASSERT_TRUE(manager) << manager.error();
    auto read = manager->get("read_file");
    // Stops the test here, since the pointer is used on the next line.
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->schema()["function"]["name"], "read_file");

    auto ok = read->execute(R"({"path":"a.txt"})");
    ASSERT_TRUE(ok) << ok.error().to_string();
    // The tool's result is an object, so it arrives as JSON text and is parsed again. The content
    // lacks the newline that SetUp wrote after "alpha".
    EXPECT_EQ(json::parse(*ok)["content"], "alpha");

    // Text that is not JSON runs the tool with no parameters; its failure comes back as a tool
    // error.
    auto no_args = read->execute("");
    ASSERT_FALSE(no_args);
    EXPECT_EQ(no_args.error().kind, sdk::ToolError::Kind::ExecutionFailed);
    // The prefix shows two layers: "Execution failed" from the ToolError, then the tool's own
    // complaint about its arguments.
    EXPECT_TRUE(no_args.error().to_string().starts_with("Execution failed: Invalid argument: "))
        << no_args.error().to_string();

    // From the project folder, two steps up leave the test's folder altogether, so the path
    // resolves to etc/passwd below the temporary directory. The refusal must be about the boundary
    // and not about a missing file.
    auto outside = read->execute(R"({"path":"../../etc/passwd"})");
    ASSERT_FALSE(outside);
    EXPECT_NE(outside.error().to_string().find("Path escapes the workspace boundary"),
              std::string::npos);
}

TEST_F(WorkspaceTools, RunToolsOnlyWhenSomeSettingsListTools) {
    // Puts the given JSON array text into the node's agentConfig as "tools"; the closing text then
    // ends agentConfig, data, the node and the node list. The node is a feedback_loop, not an
    // agent.
    auto definition = [](const std::string& tools) {
        return *agents::FlowDefinition::from_json(json::parse(
            R"({"id":"f","name":"F","description":"","nodes":[{"id":"n","type":"feedback_loop","position":{"x":0,"y":0},"data":{"name":"N","agentConfig":{"provider":"p","modelId":"m","tools":)" +
            tools + "}}}],\"edges\":[]}"));
    };
    // No tools: empty, whatever the folder (even one that does not exist).
    for (const std::optional<std::string>& root :
         {std::optional<std::string>{}, std::optional<std::string>("/does/not/exist")}) {
        // Succeeding with "/does/not/exist" shows that the folder is not checked when no tools are
        // listed; the same path given to build_workspace_executor() would be an error.
        auto tools = build_run_tools(definition("[]"), root);
        ASSERT_TRUE(tools);
        EXPECT_TRUE(tools->list().empty());
    }
    // Tools on a node that is not an agent still count.
    auto none = build_run_tools(definition(R"(["read_file"])"), "");
    ASSERT_FALSE(none);
    EXPECT_TRUE(
        none.error().starts_with("this flow's agents declare tools but no project is open"));
    // The same definition with a real folder succeeds, so the failure above came from the root and
    // not from the flow.
    auto some = build_run_tools(definition(R"(["read_file"])"), (root_ / "project").string());
    ASSERT_TRUE(some) << some.error();
    EXPECT_NE(some->get("read_file"), nullptr);
}

}  // namespace
}  // namespace kestrova::desktop
