/*
 * Turns a project folder's path into tools a model can call. The folder is checked and made
 * canonical, its index folder and store are opened, and an executor is built over them; each tool
 * in the executor's registry is then wrapped in an EngineTool that shares that executor. A call
 * parses the model's argument text, runs the tool on a blocking thread and turns the outcome into
 * text or a ToolError. Setup failures come back as plain strings instead.
 */
#include "desktop/composer/workspace_tools.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "agent_tools/families.h"
#include "core/project_paths.h"
#include "core/store/lock.h"
#include "core/store/store.h"
#include "platform/json.h"
#include "platform/os.h"
#include "platform/result.h"
#include "platform/rt.h"

namespace kestrova::desktop {
namespace {

using nlohmann::json;

}  // namespace

std::optional<std::string> project_folder_problem(const std::string& folder) {
    const std::string quoted = "The project folder \"" + folder + "\"";
    // "notes.txt/" names the file as much as "notes.txt" does.
    std::string path = folder;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    // stat follows symbolic links, so a link to a folder passes as a folder. An empty path fails
    // with ENOENT and is reported as not existing.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        // A file where a parent folder should be means the folder is not there either.
        if (errno == ENOENT || errno == ENOTDIR)
            return quoted + " does not exist: check the path in the Project field.";
        // Other failures, such as a parent folder without search permission, carry the system's
        // own error text.
        return quoted + " cannot be opened (" + platform::os::error_text(errno) +
               "): check the path in the Project field.";
    }
    if (S_ISDIR(st.st_mode)) return std::nullopt;
    const std::string what = S_ISREG(st.st_mode) ? " is a file, not a folder" : " is not a folder";
    // Taken from the trimmed path: for "/p/a.txt/" the parent is "/p", while the untrimmed text
    // would give "/p/a.txt", the file itself. A bare "a.txt" has an empty parent, so the message
    // then names no folder.
    const std::string holder = std::filesystem::path(path).parent_path().string();
    if (holder.empty()) return quoted + what + ": put a folder's path in the Project field.";
    return quoted + what + ": put the folder that holds it, \"" + holder +
           "\", in the Project field.";
}

std::expected<tools::ToolExecutor, std::string> build_workspace_executor(
    const std::string& folder) {
    // Checked first so that a wrong path gets the message worded for the user and not the
    // canonicalization error below.
    if (auto problem = project_folder_problem(folder)) return std::unexpected(std::move(*problem));
    std::error_code ec;
    // The index folder, the store path and the execution context all take this one path, so
    // "project" and "project/." lead to the same store.
    const auto canonical = std::filesystem::canonical(folder, ec);
    if (ec) {
        return std::unexpected("cannot canonicalize workspace: " +
                               platform::os::error_text(ec.value()));
    }
    if (auto dir = core::ensure_workspace_index_dir(canonical); !dir) {
        return std::unexpected("workspace index dir: " + dir.error().to_string());
    }
    auto db = core::workspace_db_path(canonical);
    if (!db) return std::unexpected("workspace db path: " + db.error().to_string());
    auto store = core::Store::open(*db);
    if (!store) return std::unexpected("open workspace store: " + store.error().to_string());
    auto shared = core::make_shared_store(std::move(*store));

    // The desktop offers a model the tools that work on the project folder; the cloud tools
    // (memory, whiteboard, channels) and the task tools are not among them.
    tools::ExecutionContext context(canonical);
    return tools::workspace_executor(
        std::move(context), shared,
        {tools::Family::Files, tools::Family::Code, tools::Family::Checks, tools::Family::Commands,
         tools::Family::Git});
}

std::expected<sdk::ToolsManager, std::string> build_workspace_tools(const std::string& folder) {
    auto executor = build_workspace_executor(folder);
    KESTROVA_FORWARD_ERROR(executor);
    // Each tool holds a reference to the executor, so it lives as long as the last tool does, even
    // after the manager is gone.
    auto shared = std::make_shared<const tools::ToolExecutor>(std::move(*executor));
    sdk::ToolsManager manager;
    for (auto& metadata : shared->registry.list()) {
        manager.register_tool(std::make_shared<EngineTool>(std::move(metadata), shared));
    }
    return manager;
}

json declaration_of(const tools::ToolMetadata& metadata) {
    // Starting from an empty object and an empty array makes a tool without parameters declare {}
    // and [] and not null.
    json properties = json::object();
    json required = json::array();
    for (const auto& p : metadata.parameters) {
        properties[p.name] = json{{"type", p.param_type}, {"description", p.description}};
        // Follows the order of the parameters, while the keys of `properties` come out sorted. A
        // required parameter stays in the list even if it has a default.
        if (p.required) required.push_back(p.name);
    }
    return json{{"type", "function"},
                {"function",
                 {{"name", metadata.name},
                  {"description", metadata.description},
                  {"parameters",
                   {{"type", "object"},
                    {"properties", std::move(properties)},
                    {"required", std::move(required)}}}}}};
}

// declaration_ is built from the member metadata_, since the argument has already been moved from.
// This relies on metadata_ being declared before declaration_ in the class.
EngineTool::EngineTool(tools::ToolMetadata metadata,
                       std::shared_ptr<const tools::ToolExecutor> executor)
    : metadata_(std::move(metadata)),
      declaration_(declaration_of(metadata_)),
      executor_(std::move(executor)) {}

std::expected<std::string, sdk::ToolError> EngineTool::execute(std::string_view arguments) {
    // Arguments that do not parse run the tool with no parameters at all.
    auto parsed = platform::json::parse(arguments);
    json params = parsed ? std::move(*parsed) : json::object();

    // The task owns its parameters, its copy of the name and a share of the executor, so it does
    // not refer to this object.
    auto task = platform::rt::spawn_blocking(
        [executor = executor_, name = metadata_.name, params = std::move(params)]() mutable {
            return executor->execute(name, std::move(params));
        });
    // Blocks the caller until the tool ends. Two layers of failure follow: the task itself
    // failing, then the tool returning an error; both become execution_failed.
    auto joined = task.join();
    if (!joined)
        return std::unexpected(
            sdk::ToolError::execution_failed("tool task failed: " + joined.error().message));
    auto& result = *joined;
    if (!result)
        return std::unexpected(sdk::ToolError::execution_failed(result.error().to_string()));
    // A string result goes out as it is; dumping it would add JSON quotes and escapes.
    if (result->is_string()) return result->get<std::string>();
    try {
        std::string out;
        out.reserve(128);
        // Compact output with non-ASCII text kept as it is. Bytes that are not valid UTF-8 are
        // replaced, where the default handler would throw.
        out = result->dump(-1, ' ', false, json::error_handler_t::replace);
        return out;
    } catch (const std::exception& e) {
        return std::unexpected(
            sdk::ToolError::execution_failed(std::string("cannot serialize result: ") + e.what()));
    }
}

}  // namespace kestrova::desktop
