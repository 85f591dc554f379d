#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/indexer/types.h"
#include "languages/config.h"

// From one file on disk to its ParsedFile: the size, type and encoding gate, the language
// choice, the content hash and the fixed sequence of extraction steps.
namespace kestrova::core {

// Files larger than this are not read; a file of exactly this size is.
inline constexpr std::uint64_t kMaxFileSize = 2'097'152;

struct ParsePipelineResult {
    std::vector<languages::ExtractedSymbol> symbols;
    languages::ParentList parents;
    std::vector<languages::ExtractedRelation> relations;
    std::vector<languages::ExtractedDiagnostic> diagnostics;
};

// The source text of a file and the configuration that accepted it.
struct SourceText {
    std::string text;
    const languages::LanguageConfig* config = nullptr;
};

// The extension the registry is asked with: the final component's part after its last
// dot, when that dot is not the component's first character and the part is UTF-8.
std::string extension_of(const std::filesystem::path& path);

// One file, from path to ParsedFile. Fails with an I/O error when the file cannot be
// examined or read, and with a parse error when the grammar or its queries fail; every
// other reason not to parse gives the not-parsed ParsedFile.
[[nodiscard]] Result<ParsedFile> parse_single(const std::filesystem::path& path,
                                              const languages::LanguageRegistry& registry);

// Asked with a file's mtime, hash, language and language version before its text is parsed;
// true means the index already holds exactly this.
using UnchangedTest = std::function<bool(std::int64_t mtime, std::string_view hash,
                                         std::string_view language, std::uint32_t version)>;

// parse_single that stops before the extraction when `unchanged` says the index is current
// (none then), so that re-indexing an unchanged tree costs a read and a hash per file.
[[nodiscard]] Result<std::optional<ParsedFile>> parse_single_if_changed(
    const std::filesystem::path& path, const languages::LanguageRegistry& registry,
    const UnchangedTest& unchanged);

// parse_single_if_changed of the file `name` in the folder open as `dir_fd`, which `path`
// names: the file is opened on that handle without following a link, so the text read is
// the one the walk listed, never one a folder swapped for a link since would bring in. A
// link found there instead of a file is not parsed.
[[nodiscard]] Result<std::optional<ParsedFile>> parse_at_if_changed(
    int dir_fd, std::string_view name, const std::filesystem::path& path,
    const languages::LanguageRegistry& registry, const UnchangedTest& unchanged);

// The text and its configuration; none when the file is not to be parsed: not a regular
// file, over the size limit, not UTF-8, or no candidate accepts its text. Reads at most
// one byte beyond the limit, so a file that grows after its size was taken is still
// refused without being read whole.
[[nodiscard]] Result<std::optional<SourceText>> read_source(
    const std::filesystem::path& path, std::string_view extension,
    const languages::LanguageRegistry& registry);

// read_source of the file `name` in the folder open as `dir_fd`, links not followed.
[[nodiscard]] Result<std::optional<SourceText>> read_source_at(
    int dir_fd, std::string_view name, std::string_view extension,
    const languages::LanguageRegistry& registry);

// The modification time in whole seconds since the epoch (links followed); 0 when there is
// none or it lies before the epoch.
std::int64_t compute_mtime(const std::filesystem::path& path);

// The extraction steps over one text. None when the text is refused as nested too deeply,
// which counts as not parsed.
[[nodiscard]] Result<std::optional<ParsePipelineResult>> run_parse_pipeline(
    std::string_view source, const languages::LanguageConfig& config);

}  // namespace kestrova::core
