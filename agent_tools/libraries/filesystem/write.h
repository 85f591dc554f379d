#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "agent_tools/libraries/filesystem/tools.h"

// What create_file, create_files and edit_file share: the writing of one
// file, and the edits.
namespace kestrova::tools::files {

inline constexpr size_t kMaxBatchFiles = 2;

struct CreateResult {
    std::string path;
    uint64_t size_bytes = 0;
    bool created = true;
};

Json to_json(const CreateResult& r);

// Writes one file whole: the content goes to a temporary file beside it, which
// then replaces it (a new file gets 0666 before the umask, a replaced one keeps
// its mode). Refuses an existing path unless `overwrite`; a failure leaves the
// old file, or no file, as it was.
[[nodiscard]] ToolResult<CreateResult> write_one(const ExecutionContext& ctx, IndexSync& hook,
                                                 const std::string& path,
                                                 const std::string& content, bool create_dirs,
                                                 bool overwrite);

struct ReplaceEdit {
    std::string search;
    std::string replace;
};
struct InsertEdit {
    uint64_t line = 0;
    std::string content;
};
struct DeleteEdit {
    uint64_t start_line = 0;
    uint64_t end_line = 0;
};
using Edit = std::variant<ReplaceEdit, InsertEdit, DeleteEdit>;

// Applies one edit to the text; true when it applied.
bool apply_edit(std::string& text, const Edit& edit);

}  // namespace kestrova::tools::files
