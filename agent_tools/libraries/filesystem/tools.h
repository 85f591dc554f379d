#pragma once

#include <optional>
#include <string>

#include "agent_tools/executor/context.h"
#include "agent_tools/executor/store_handle.h"
#include "agent_tools/framework/params.h"
#include "agent_tools/libraries/filesystem/index_sync.h"
#include "agent_tools/registry/tool_trait.h"

// The file tools. Every one takes the same path: its parameters are read with
// the params Reader, every path in them is checked against the workspace
// (and then reached only through folder handles beneath the root), and the
// answer is a JSON value. The base classes here hold that path; each tool's
// own work stays in its own .cpp.
namespace kestrova::tools::files {

// The text recorded for the workspace root given as a path to remove or move.
inline constexpr const char* kRootRefusal = "Invalid argument: Path is the workspace root";

class FileTool : public Tool {
  public:
    // Opens the parameters as an object and hands them to run(); a reader
    // failure names the tool's parameter record and becomes
    // "Invalid parameters: …".
    [[nodiscard]] ToolResult<Json> execute(Json params, const ExecutionContext& ctx) const final;

  protected:
    // With `null_is_empty`, a JSON null counts as no parameters at all.
    explicit FileTool(const char* params_name, bool null_is_empty = false)
        : params_name_(params_name), null_is_empty_(null_is_empty) {}

    [[nodiscard]] virtual ToolResult<Json> run(const Reader& params,
                                               const ExecutionContext& ctx) const = 0;

  private:
    const char* params_name_;
    bool null_is_empty_;
};

// A file tool that changes the tree: the code index hears of each change
// through one hook per call.
class ChangingFileTool : public FileTool {
  protected:
    ChangingFileTool(const char* params_name, StoreHandle store)
        : FileTool(params_name), store_(std::move(store)) {}

    IndexSync index_hook(const ExecutionContext& ctx) const { return IndexSync(store_, ctx); }

  private:
    StoreHandle store_;
};

// The outcome of a tool that acts on several paths one by one: a path that
// fails is listed under "failed" with its error, and the others go on.
class PathFailures {
  public:
    // `given` checked against the workspace; a refusal is listed under the
    // path as given and yields nothing.
    std::optional<CheckedPath> check(const ExecutionContext& ctx, const std::string& given,
                                     core::LinkUse use);
    void add(const std::string& path, const std::string& error);
    Json take() { return std::move(failed_); }

  private:
    Json failed_ = Json::array();
};

class ReadFileTool final : public FileTool {
  public:
    ReadFileTool() : FileTool("ReadParams") {}
    ToolMetadata metadata() const override;

  private:
    [[nodiscard]] ToolResult<Json> run(const Reader&, const ExecutionContext&) const override;
};

class ReadFilesTool final : public FileTool {
  public:
    ReadFilesTool() : FileTool("BatchReadParams") {}
    ToolMetadata metadata() const override;

  private:
    [[nodiscard]] ToolResult<Json> run(const Reader&, const ExecutionContext&) const override;
};

class CreateFileTool final : public ChangingFileTool {
  public:
    explicit CreateFileTool(StoreHandle store)
        : ChangingFileTool("CreateParams", std::move(store)) {}
    ToolMetadata metadata() const override;

  private:
    [[nodiscard]] ToolResult<Json> run(const Reader&, const ExecutionContext&) const override;
};

class CreateFilesTool final : public ChangingFileTool {
  public:
    explicit CreateFilesTool(StoreHandle store)
        : ChangingFileTool("BatchCreateParams", std::move(store)) {}
    ToolMetadata metadata() const override;

  private:
    [[nodiscard]] ToolResult<Json> run(const Reader&, const ExecutionContext&) const override;
};

class EditFileTool final : public ChangingFileTool {
  public:
    explicit EditFileTool(StoreHandle store) : ChangingFileTool("EditParams", std::move(store)) {}
    ToolMetadata metadata() const override;

  private:
    [[nodiscard]] ToolResult<Json> run(const Reader&, const ExecutionContext&) const override;
};

class SearchFilesTool final : public FileTool {
  public:
    SearchFilesTool() : FileTool("SearchParams") {}
    ToolMetadata metadata() const override;

  private:
    [[nodiscard]] ToolResult<Json> run(const Reader&, const ExecutionContext&) const override;
};

class ListDirTool final : public FileTool {
  public:
    // Called with no arguments at all, it lists the workspace root.
    ListDirTool() : FileTool("ListDirParams", true) {}
    ToolMetadata metadata() const override;

  private:
    [[nodiscard]] ToolResult<Json> run(const Reader&, const ExecutionContext&) const override;
};

class DeleteTool final : public ChangingFileTool {
  public:
    explicit DeleteTool(StoreHandle store) : ChangingFileTool("DeleteParams", std::move(store)) {}
    ToolMetadata metadata() const override;

  private:
    [[nodiscard]] ToolResult<Json> run(const Reader&, const ExecutionContext&) const override;
};

class CreateDirsTool final : public ChangingFileTool {
  public:
    explicit CreateDirsTool(StoreHandle store)
        : ChangingFileTool("CreateDirsParams", std::move(store)) {}
    ToolMetadata metadata() const override;

  private:
    [[nodiscard]] ToolResult<Json> run(const Reader&, const ExecutionContext&) const override;
};

class MovePathTool final : public ChangingFileTool {
  public:
    explicit MovePathTool(StoreHandle store) : ChangingFileTool("MoveParams", std::move(store)) {}
    ToolMetadata metadata() const override;

  private:
    [[nodiscard]] ToolResult<Json> run(const Reader&, const ExecutionContext&) const override;
};

// New files reach the index through the watcher, not a hook.
class CopyPathTool final : public FileTool {
  public:
    CopyPathTool() : FileTool("CopyParams") {}
    ToolMetadata metadata() const override;

  private:
    [[nodiscard]] ToolResult<Json> run(const Reader&, const ExecutionContext&) const override;
};

}  // namespace kestrova::tools::files
