/*
 * Turns one file into a record for the index, or into an empty result when the caller's test finds
 * it unchanged. Two entry points reach the file by path or by name within an open directory, and
 * both hand their way of getting the time and text to one shared routine. That routine filters by
 * extension, reads and hashes the text, asks the test, and only then parses. Files that are not
 * usable source become records with just a path and a time, whereas read and parse failures are
 * returned as errors.
 */
#include "core/indexer/pipeline.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "core/indexer/blake3.h"
#include "languages/extract.h"
#include "languages/fold.h"
#include "languages/parents.h"
#include "platform/aligned_buffer.h"
#include "platform/proc.h"
#include "platform/result.h"
#include "platform/text.h"

namespace kestrova::core {

namespace fs = std::filesystem;

namespace {

ParsedFile not_parsed(std::string path, std::int64_t mtime) {
    ParsedFile out;
    out.path = std::move(path);
    out.mtime = mtime;
    return out;
}

std::int64_t mtime_of(const struct stat& st) {
    // Times before 1970 become 0, the same value the callers use when the time cannot be read.
    // Fractions of a second are dropped.
    return st.st_mtim.tv_sec < 0 ? 0 : static_cast<std::int64_t>(st.st_mtim.tv_sec);
}

}  // namespace

// Gives the part after the last dot: "a.tar.gz" gives "gz". A name without a dot, one whose only
// dot comes first such as ".profile", and an extension that is not valid UTF-8 all give an empty
// string. Letter case is kept.
std::string extension_of(const fs::path& path) {
    const std::string name = path.filename().native();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return {};
    std::string ext = name.substr(dot + 1);
    if (!platform::text::is_valid_utf8(ext)) return {};
    return ext;
}

// Follows symbolic links. A failure gives 0 rather than an error, since reading the file
// afterwards reports its own.
std::int64_t compute_mtime(const fs::path& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return 0;
    return mtime_of(st);
}

namespace {

// The text of the file open as `fd`: only a regular file within the size limit, read to at
// most one byte beyond it; `st` is filled from the open file.
Result<std::optional<SourceText>> read_open(int fd, struct stat& st, std::string_view extension,
                                            const languages::LanguageRegistry& registry) {
    // Errors and empty results differ throughout the reading functions: an error means the file
    // could not be read, an empty optional that it was read or inspected and is not source to
    // parse.
    if (::fstat(fd, &st) != 0) return std::unexpected(KestrovaError::IoErrno(errno));
    if (!S_ISREG(st.st_mode)) return std::optional<SourceText>{};
    if (static_cast<std::uint64_t>(st.st_size) > kMaxFileSize) return std::optional<SourceText>{};

    std::string text;
    // The extra byte tells a file of exactly kMaxFileSize, which is accepted, from one that has
    // grown past it since fstat.
    if (auto r = platform::read_appending(fd, text, kMaxFileSize + 1, nullptr,
                                          static_cast<std::uint64_t>(st.st_size));
        !r)
        return std::unexpected(KestrovaError::IoErrno(r.error()));
    // The file grew past the limit while it was read.
    if (text.size() > kMaxFileSize) return std::optional<SourceText>{};
    if (!platform::text::is_valid_utf8(text)) return std::optional<SourceText>{};
    // The text is passed along with the extension, so the lookup has both to choose from and must
    // wait until the file has been read.
    const languages::LanguageConfig* config = registry.for_source(extension, text);
    if (!config) return std::optional<SourceText>{};
    return std::optional<SourceText>{SourceText{std::move(text), config}};
}

// Non-blocking, so that a name swapped for a FIFO cannot hang the open; the type is checked
// on what was opened.
constexpr int kReadFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

}  // namespace

Result<std::optional<SourceText>> read_source(const fs::path& path, std::string_view extension,
                                              const languages::LanguageRegistry& registry) {
    struct stat st;
    // Checking by path first keeps devices and FIFOs from being opened at all. The path may name
    // another file by the time of the open, so read_open repeats the checks on the descriptor and
    // overwrites st.
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(KestrovaError::IoErrno(errno));
    // Only regular files: a FIFO would block the reader and a device has no end.
    if (!S_ISREG(st.st_mode)) return std::optional<SourceText>{};
    if (static_cast<std::uint64_t>(st.st_size) > kMaxFileSize) return std::optional<SourceText>{};

    platform::proc::UniqueFd fd(::open(path.c_str(), kReadFlags));
    if (fd.get() < 0) return std::unexpected(KestrovaError::IoErrno(errno));
    return read_open(fd.get(), st, extension, registry);
}

Result<std::optional<SourceText>> read_source_at(int dir_fd, std::string_view name,
                                                 std::string_view extension,
                                                 const languages::LanguageRegistry& registry) {
    // The view may lack a terminating null byte, which openat needs.
    const std::string own(name);
    // O_NOFOLLOW concerns only the last part of the name. A relative name is looked up in dir_fd
    // itself, so renaming the directory meanwhile does not lead elsewhere.
    platform::proc::UniqueFd fd(::openat(dir_fd, own.c_str(), kReadFlags | O_NOFOLLOW));
    if (fd.get() < 0) {
        // A link where the walk listed a file is not followed, and not read.
        if (errno == ELOOP) return std::optional<SourceText>{};
        return std::unexpected(KestrovaError::IoErrno(errno));
    }
    struct stat st;
    return read_open(fd.get(), st, extension, registry);
}

// Nesting that is too deep gives an empty optional, which the caller records as a plain file,
// while other parser failures become errors. The steps build on each other: parents come from the
// symbols, relation sources need both the symbols and the live tree, and folding works on all
// three lists.
Result<std::optional<ParsePipelineResult>> run_parse_pipeline(
    std::string_view source, const languages::LanguageConfig& config) {
    auto tree = languages::parse_tree(source, config);
    if (!tree) {
        if (tree.error().too_deep) return std::optional<ParsePipelineResult>{};
        return std::unexpected(KestrovaError::Parse(tree.error().message));
    }
    auto facts = languages::facts_from_tree(*tree, source, config);
    if (!facts) {
        if (facts.error().too_deep) return std::optional<ParsePipelineResult>{};
        return std::unexpected(KestrovaError::Parse(facts.error().message));
    }
    ParsePipelineResult out;
    out.symbols = std::move(facts->symbols);
    out.parents = languages::resolve_parents_for_config(out.symbols, config);
    out.relations = std::move(facts->relations);
    languages::assign_relation_sources(out.relations, out.symbols, *tree, source, config);
    // These relations are derived from the symbols and appended after sources were assigned, so
    // they do not pass through that step, but they must be in place before folding.
    if (config.name == "css") {
        auto animations = languages::extract_animation_relations(out.symbols);
        out.relations.insert(out.relations.end(), std::make_move_iterator(animations.begin()),
                             std::make_move_iterator(animations.end()));
    }
    languages::apply_fold_rules(out.symbols, out.parents, out.relations, config.fold_rules);
    if (config.report_diagnostics) {
        languages::collect_errors(tree->root(), source, config.name, out.diagnostics);
    }
    return std::optional<ParsePipelineResult>{std::move(out)};
}

namespace {

// The common course of both entry points: `mtime` gives the file's modification time and
// `read` its text, each asked only when needed.
template <class Mtime, class Read>
Result<std::optional<ParsedFile>> parse_with(const fs::path& path,
                                             const languages::LanguageRegistry& registry,
                                             const UnchangedTest& unchanged, Mtime&& mtime_now,
                                             Read&& read) {
    const std::string ext = extension_of(path);
    std::string text_path = platform::text::lossy(path.native());
    // The time is taken before the text. If the file is edited in between, the record pairs new
    // text with an old time, which a later comparison can notice; the other order could pair old
    // text with the new time and hide the edit.
    const std::int64_t mtime = mtime_now();
    // Without a test nothing is skipped, which parse_single relies on.
    auto skip = [&](std::string_view hash, std::string_view language, std::uint32_t version) {
        return unchanged && unchanged(mtime, hash, language, version);
    };
    // Plain files are tested with an empty hash, no language and version 0, matching a record that
    // holds only path and time. The path is moved out, so this may run only once, and each use
    // returns straight away.
    auto plain = [&]() -> Result<std::optional<ParsedFile>> {
        if (skip("", "", 0)) return std::optional<ParsedFile>{};
        return std::optional<ParsedFile>{not_parsed(std::move(text_path), mtime)};
    };
    // An extension with no candidate language settles the matter without opening the file.
    if (registry.candidates(ext).empty()) return plain();

    auto source = read(ext);
    KESTROVA_FORWARD_ERROR(source);
    if (!*source) return plain();

    const languages::LanguageConfig& config = *(*source)->config;
    // Hashing comes before parsing so that a file whose text is unchanged costs a read but no
    // parse.
    std::string hash = hash_hex((*source)->text);
    // The language version is part of the test, so the caller can have the same text parsed again
    // when the version differs.
    if (skip(hash, config.name, config.version)) return std::optional<ParsedFile>{};

    auto result = run_parse_pipeline((*source)->text, config);
    KESTROVA_FORWARD_ERROR(result);
    // A file nested too deeply was read and hashed, yet is tested and recorded as plain, without
    // its hash or text.
    if (!*result) return plain();

    ParsedFile out;
    out.path = std::move(text_path);
    out.language = config.name;
    out.hash = std::move(hash);
    // The text can be moved only now, because hashing and parsing both read it.
    out.content = std::move((*source)->text);
    out.symbols = std::move((*result)->symbols);
    out.parents = std::move((*result)->parents);
    out.relations = std::move((*result)->relations);
    out.diagnostics = std::move((*result)->diagnostics);
    out.mtime = mtime;
    out.language_version = config.version;
    return std::optional<ParsedFile>{std::move(out)};
}

}  // namespace

Result<std::optional<ParsedFile>> parse_single_if_changed(
    const fs::path& path, const languages::LanguageRegistry& registry,
    const UnchangedTest& unchanged) {
    // Both callbacks follow symbolic links here, so the time and the text belong to the link's
    // target.
    return parse_with(
        path, registry, unchanged, [&] { return compute_mtime(path); },
        [&](std::string_view ext) { return read_source(path, ext, registry); });
}

Result<std::optional<ParsedFile>> parse_at_if_changed(int dir_fd, std::string_view name,
                                                      const fs::path& path,
                                                      const languages::LanguageRegistry& registry,
                                                      const UnchangedTest& unchanged) {
    const std::string own(name);
    return parse_with(
        path, registry, unchanged,
        [&]() -> std::int64_t {
            struct stat st;
            // Does not follow links, in keeping with the open in read_source_at; otherwise the
            // time could come from a link's target whose text is never read.
            if (::fstatat(dir_fd, own.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return 0;
            return mtime_of(st);
        },
        [&](std::string_view ext) { return read_source_at(dir_fd, name, ext, registry); });
}

Result<ParsedFile> parse_single(const fs::path& path, const languages::LanguageRegistry& registry) {
    auto parsed = parse_single_if_changed(path, registry, nullptr);
    KESTROVA_FORWARD_ERROR(parsed);
    // Both dereferences hold: errors have been forwarded, and parse_with returns an empty optional
    // only when a test asks to skip, which a null test cannot.
    return std::move(**parsed);
}

}  // namespace kestrova::core
