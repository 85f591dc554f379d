/*
 * Creates and edits files inside the workspace. Both create tools read all their parameters first
 * and then go through write_one(), which takes the file's lock, finds the parent folder, checks
 * what stands there and writes. The edit tool reads the file under the same kind of lock, applies
 * the edits to a string in memory and either returns that string as a preview or writes it back.
 * The index hook is told of a file only after its write has succeeded.
 */
#include "agent_tools/libraries/filesystem/write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "agent_tools/framework/params.h"
#include "agent_tools/libraries/filesystem/fs_util.h"
#include "agent_tools/libraries/filesystem/read.h"
#include "platform/aligned_buffer.h"
#include "platform/json_read.h"
#include "platform/result.h"
#include "platform/text.h"

namespace kestrova::tools::files {

namespace fs = std::filesystem;

namespace {

std::vector<std::string_view> line_view(std::string_view text) {
    return split_lines(text);
}

// Puts a newline between lines and none after the last: {"a", "b"} gives "a\nb", while {"a", ""}
// gives "a\n". No lines give an empty string.
std::string join(const std::vector<std::string_view>& lines) {
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i) out += '\n';
        out.append(lines[i]);
    }
    return out;
}

// The type is read first because it decides which other fields are required. Line numbers are
// checked here only for being unsigned integers; whether they fit the file is left to
// apply_edit(), which has the text.
[[nodiscard]] ToolResult<Edit> read_edit(const Json& value) {
    auto r = Reader::nested(value, "Edit");
    KESTROVA_FORWARD_ERROR(r);
    auto type = r->required_string("type");
    KESTROVA_FORWARD_ERROR(type);
    if (*type == "replace") {
        auto search = r->required_string("search");
        KESTROVA_FORWARD_ERROR(search);
        auto replace = r->required_string("replace");
        KESTROVA_FORWARD_ERROR(replace);
        return ReplaceEdit{std::move(*search), std::move(*replace)};
    }
    if (*type == "insert") {
        auto line = r->required_u64("line");
        KESTROVA_FORWARD_ERROR(line);
        auto content = r->required_string("content");
        KESTROVA_FORWARD_ERROR(content);
        return InsertEdit{*line, std::move(*content)};
    }
    if (*type == "delete") {
        auto start = r->required_u64("start_line");
        KESTROVA_FORWARD_ERROR(start);
        auto end = r->required_u64("end_line");
        KESTROVA_FORWARD_ERROR(end);
        return DeleteEdit{*start, *end};
    }
    return std::unexpected(invalid_parameters(
        platform::json::unknown_variant(*type, {"replace", "insert", "delete"})));
}

// Reads the whole of an open file as UTF-8 text, if it holds no more than `cap` bytes. A size
// past the cap is refused before a byte is read (a sparse file of many GiB costs nothing on disk
// and would otherwise be held whole, then written back dense); a file that grows past it while
// it is read is refused after cap + 1 bytes at most.
[[nodiscard]] ToolResult<std::string> read_text(int fd, const struct stat& st, uint64_t cap) {
    // Only a regular file has a size that can be held against the cap, so folders, pipes and
    // devices are turned away before any read.
    if (S_ISDIR(st.st_mode)) return std::unexpected(ToolError::Io(EISDIR));
    if (!S_ISREG(st.st_mode)) return std::unexpected(ToolError::Io(EINVAL));
    const auto size = static_cast<uint64_t>(st.st_size);
    if (size > cap) return std::unexpected(file_too_large(size, cap));
    // The extra byte is what reveals growth: with a cap of 100, up to 101 bytes are read, and
    // getting 101 means the file is too large. At UINT64_MAX the addition would wrap to 0, so the
    // cap is used as it is.
    const uint64_t budget = cap == UINT64_MAX ? cap : cap + 1;
    std::string bytes;
    if (auto r = platform::read_appending(fd, bytes, budget, nullptr, size); !r) {
        return std::unexpected(ToolError::Io(r.error()));
    }
    if (bytes.size() > cap) {
        // The first stat is out of date by now, so the size is taken again for the message. If
        // that fails or gives less, the number of bytes read stands in, which is above the cap in
        // any case.
        struct stat now {};
        const uint64_t grown = ::fstat(fd, &now) == 0 ? static_cast<uint64_t>(now.st_size) : 0;
        return std::unexpected(file_too_large(std::max<uint64_t>(grown, bytes.size()), cap));
    }
    if (!platform::text::is_valid_utf8(bytes)) {
        return std::unexpected(ToolError::IoText("stream did not contain valid UTF-8"));
    }
    return bytes;
}

}  // namespace

Json to_json(const CreateResult& r) {
    return Json{{"path", r.path}, {"size_bytes", r.size_bytes}, {"created", r.created}};
}

// Writes one file for either create tool and returns the path as displayed with the byte count of
// the content. The caller owns the hook, so a batch can report all its files through the same one.
ToolResult<CreateResult> write_one(const ExecutionContext& ctx, IndexSync& hook,
                                   const std::string& path, const std::string& content,
                                   bool create_dirs, bool overwrite) {
    auto checked = ctx.check_path(path);
    KESTROVA_FORWARD_ERROR(checked);
    const std::string shown = display(checked->path);
    // Held until return, so the existence check, the write and the index notice all fall under one
    // lock.
    FileLock lock(checked->real);

    auto already = [&] {
        return ToolError::AlreadyExists(
            fmt::format("File already exists: {} (use overwrite: true to replace)", shown));
    };
    // Yields an open handle on the parent folder and the final name; the steps below work from
    // that pair instead of resolving the full path again.
    auto at = anchor(*checked, create_dirs ? Make::Folders : Make::Nothing);
    if (!at) return std::unexpected(walk_error(*checked, at.error(), ToolError::Io(at.error())));
    auto old = stat_at(at->dir.get(), at->name, false);
    // This comes before the directory test, so a folder in the way reads as "already exists"
    // without overwrite and as EISDIR with it.
    if (old && !overwrite) return std::unexpected(already());
    if (old && S_ISDIR(old->st_mode)) return std::unexpected(ToolError::Io(EISDIR));
    // A replaced file keeps its mode; a new one gets 0666 before the umask.
    std::optional<mode_t> mode;
    if (old && S_ISREG(old->st_mode)) mode = old->st_mode;
    // Without overwrite the new file only lands where nothing stands, which
    // also closes the gap between the existence check and the write.
    const auto place = overwrite ? Place::Replace : Place::NewOnly;
    if (int err = write_replacing(at->dir.get(), at->name, content, mode, place)) {
        at->unmake();  // a failed new file leaves no folders made for it either
        // Something else may have created the file after the check above; the caller then gets the
        // same message as if it had been there from the start.
        if (err == EEXIST && !overwrite) return std::unexpected(already());
        return std::unexpected(ToolError::Io(err));
    }
    hook.file_written(ctx, checked->path);
    return CreateResult{shown, content.size(), true};
}

// Returns false and leaves `text` as it was when the edit does not fit, so a caller can count the
// edits that took effect and go on with the next. The line edits split the current text afresh
// each time.
bool apply_edit(std::string& text, const Edit& edit) {
    if (const auto* r = std::get_if<ReplaceEdit>(&edit)) {
        // An empty search must not reach the loop: it would be found at `pos` again and again
        // without moving forward.
        if (r->search.empty() || text.find(r->search) == std::string::npos) return false;
        std::string out;
        out.reserve(text.size());
        size_t pos = 0;
        for (;;) {
            size_t hit = text.find(r->search, pos);
            if (hit == std::string::npos) break;
            out.append(text, pos, hit - pos);
            out += r->replace;
            // Continues after the match in the original text, so inserted text is not searched
            // again and matches do not overlap. Replacing "aa" by "b" in "aaa" gives "ba".
            pos = hit + r->search.size();
        }
        out.append(text, pos, std::string::npos);
        text = std::move(out);
        return true;
    }
    if (const auto* ins = std::get_if<InsertEdit>(&edit)) {
        auto lines = line_view(text);
        if (ins->line > lines.size()) return false;
        lines.insert(lines.begin() + static_cast<ptrdiff_t>(ins->line), ins->content);
        // The lines are views, so join() builds a separate string first and only then is the old
        // text replaced.
        text = join(lines);
        return true;
    }
    const auto& del = std::get<DeleteEdit>(edit);
    auto lines = line_view(text);
    // The range is half-open: 1 to 2 removes just the second line. An empty or reversed range, or
    // one running past the last line, is refused whole and not clamped.
    if (!(del.start_line < del.end_line) || del.end_line > lines.size()) return false;
    lines.erase(lines.begin() + static_cast<ptrdiff_t>(del.start_line),
                lines.begin() + static_cast<ptrdiff_t>(del.end_line));
    text = join(lines);
    return true;
}

}  // namespace kestrova::tools::files

namespace kestrova::tools::files {

// The defaults shown here, true for create_dirs and false for overwrite, are repeated in run() and
// have to agree with it.
ToolMetadata CreateFileTool::metadata() const {
    return {
        "create_file",
        "Create a new file with content",
        "filesystem",
        {
            {"path", "Path for the new file", "string", std::nullopt, true},
            {"estimated_lines",
             "Your rough estimate of the finished file's line count — always declare it, "
             "before content",
             "integer", std::nullopt, false},
            {"content", "File content", "string", std::nullopt, true},
            {"create_dirs", "Create parent directories if needed", "boolean", Json(true), false},
            {"overwrite", "Overwrite if file exists", "boolean", Json(false), false},
        }};
}

ToolResult<Json> CreateFileTool::run(const Reader& r, const ExecutionContext& ctx) const {
    auto path = r.required_string("path");
    KESTROVA_FORWARD_ERROR(path);
    auto content = r.required_string("content");
    KESTROVA_FORWARD_ERROR(content);
    auto create_dirs = r.bool_or("create_dirs", true);
    KESTROVA_FORWARD_ERROR(create_dirs);
    auto overwrite = r.bool_or("overwrite", false);
    KESTROVA_FORWARD_ERROR(overwrite);

    IndexSync hook = index_hook(ctx);
    auto result = write_one(ctx, hook, *path, *content, *create_dirs, *overwrite);
    KESTROVA_FORWARD_ERROR(result);
    return to_json(*result);
}

// The limit of 2 is written out in these texts, while run() enforces kMaxBatchFiles, so the two
// have to change together.
ToolMetadata CreateFilesTool::metadata() const {
    return {
        "create_files",
        "Create multiple files in a single call (batched write; max 2 files per call — split "
        "larger work into sequential calls)",
        "filesystem",
        {
            {"files",
             "Array of { path, estimated_lines, content } objects — one per file to create (max "
             "2 per call). estimated_lines = rough final line count, declared before content",
             "array", std::nullopt, true},
            {"create_dirs", "Create parent directories if needed (applies to all)", "boolean",
             Json(true), false},
            {"overwrite", "Overwrite existing files (applies to all)", "boolean", Json(false),
             false},
        }};
}

ToolResult<Json> CreateFilesTool::run(const Reader& r, const ExecutionContext& ctx) const {
    auto files = r.required_array("files");
    KESTROVA_FORWARD_ERROR(files);
    std::vector<std::pair<std::string, std::string>> specs;
    // Every entry is parsed before the first write, so a malformed second entry leaves the disk
    // untouched.
    for (const Json& entry : **files) {
        auto spec = Reader::nested(entry, "FileSpec");
        KESTROVA_FORWARD_ERROR(spec);
        auto path = spec->required_string("path");
        KESTROVA_FORWARD_ERROR(path);
        auto content = spec->required_string("content");
        KESTROVA_FORWARD_ERROR(content);
        specs.emplace_back(std::move(*path), std::move(*content));
    }
    auto create_dirs = r.bool_or("create_dirs", true);
    KESTROVA_FORWARD_ERROR(create_dirs);
    auto overwrite = r.bool_or("overwrite", false);
    KESTROVA_FORWARD_ERROR(overwrite);

    // Too many files refuse the whole call; none of them is written.
    if (specs.size() > kMaxBatchFiles) {
        return std::unexpected(ToolError::InvalidArgument(fmt::format(
            "create_files accepts at most {} files per call (got {}). Split the work into multiple "
            "sequential create_files calls.",
            kMaxBatchFiles, specs.size())));
    }
    IndexSync hook = index_hook(ctx);
    Json out = Json::array();
    // Files are written in the order given, and the first failure ends the call with its error.
    // Files written before it stay in place. An empty array gives an empty array back.
    for (const auto& [path, content] : specs) {
        auto result = write_one(ctx, hook, path, content, *create_dirs, *overwrite);
        KESTROVA_FORWARD_ERROR(result);
        out.push_back(to_json(*result));
    }
    return out;
}

// The two line conventions differ, as in apply_edit(): insert 1 places text after the first line,
// whereas delete starting at 1 begins with the second.
ToolMetadata EditFileTool::metadata() const {
    return {"edit_file",
            "Edit a file (replace, insert, or delete)",
            "filesystem",
            {
                {"path", "Path to the file to edit", "string", std::nullopt, true},
                {"edits",
                 "Array of edit operations, each one of: "
                 "{\"type\":\"replace\",\"search\":\"<exact existing text>\",\"replace\":\"<new "
                 "text>\"} | {\"type\":\"insert\",\"line\":<insert AFTER this line; 0 = "
                 "top>,\"content\":\"<text>\"} | "
                 "{\"type\":\"delete\",\"start_line\":<0-based first>,\"end_line\":<0-based, "
                 "exclusive>}. Prefer replace.",
                 "array", std::nullopt, true},
                {"dry_run", "Preview changes without writing", "boolean", Json(false), false},
            }};
}

ToolResult<Json> EditFileTool::run(const Reader& r, const ExecutionContext& ctx) const {
    auto path = r.required_string("path");
    KESTROVA_FORWARD_ERROR(path);
    auto list = r.required_array("edits");
    KESTROVA_FORWARD_ERROR(list);
    std::vector<Edit> edits;
    // All edits are parsed up front, so one malformed edit refuses the call before the file is
    // opened.
    for (const Json& e : **list) {
        auto edit = read_edit(e);
        KESTROVA_FORWARD_ERROR(edit);
        edits.push_back(std::move(*edit));
    }
    auto dry_run = r.bool_or("dry_run", false);
    KESTROVA_FORWARD_ERROR(dry_run);
    // An empty search occurs everywhere and would splice the replacement
    // between every character; refuse it before the file is touched.
    for (const auto& e : edits) {
        if (const auto* rep = std::get_if<ReplaceEdit>(&e); rep && rep->search.empty()) {
            return std::unexpected(
                ToolError::InvalidArgument("replace edit needs a non-empty search"));
        }
    }

    auto checked = ctx.check_path(*path);
    KESTROVA_FORWARD_ERROR(checked);
    const std::string shown = display(checked->path);
    // Held from the read to the write, so concurrent edits of one file all apply.
    FileLock lock(checked->real);
    auto not_found = [&] { return ToolError::NotFound("File not found: " + shown); };
    auto at = anchor(*checked);
    if (!at) return std::unexpected(walk_error(*checked, at.error(), not_found()));
    // O_NOFOLLOW refuses a symbolic link as the final name, and O_NONBLOCK keeps the open from
    // waiting on a pipe that has no writer. read_text() then rejects whatever is not a regular
    // file.
    platform::proc::UniqueFd fd(
        ::openat(at->dir.get(), at->name.c_str(),
                 O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd) {
        if (errno == ENOENT || errno == ENOTDIR) return std::unexpected(not_found());
        return std::unexpected(ToolError::Io(errno));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(ToolError::Io(errno));
    // The cap is read_file's: what an agent edits it has read first, and a file read_file
    // refuses is no text for a model to edit.
    auto text = read_text(fd.get(), st, ctx.max_file_size);
    KESTROVA_FORWARD_ERROR(text);
    // The whole text is in memory now, and the write below goes by folder handle and name, so this
    // descriptor is no longer needed.
    fd.close();

    uint64_t applied = 0;
    for (const auto& e : edits) {
        if (apply_edit(*text, e)) ++applied;
    }

    Json result = {{"path", shown}, {"edits_applied", applied}, {"dry_run", *dry_run}};
    // A dry run leaves before the write and before any hook exists, so neither the file nor the
    // index changes.
    if (*dry_run) {
        result["preview"] = *text;
        return result;
    }
    // The edited text replaces the file whole, so a failed write leaves the
    // old one, and other hard links of it keep their content.
    if (int err = write_replacing(at->dir.get(), at->name, *text, st.st_mode, Place::Replace)) {
        return std::unexpected(ToolError::Io(err));
    }
    IndexSync hook = index_hook(ctx);
    hook.file_written(ctx, checked->path);
    // Set to null so that the key is present in both kinds of answer.
    result["preview"] = nullptr;
    return result;
}

}  // namespace kestrova::tools::files
