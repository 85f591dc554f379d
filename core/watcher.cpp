/*
 * Applies one file or folder event to the code index. handle picks the handler by event kind; the
 * handler takes the store lock, asks the store for the project root and drops a path outside it. A
 * written file is parsed first, then stored through index_parsed_file, which announces the change
 * on the bus. A new folder is registered first and its files are indexed afterwards, under one
 * lock each. File rows are looked up by the event's own path, while folder rows and bus events use
 * the path relative to the root.
 */
#include "core/watcher.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <source_location>

#include "core/indexer/pipeline.h"
#include "core/indexer/storage.h"
#include "core/path.h"
#include "core/store/log.h"
#include "core/walker.h"
#include "platform/os.h"
#include "platform/proc.h"
#include "platform/text.h"

namespace kestrova::core {

namespace {

// The default argument is evaluated at the call, so lock_store_at is given the handler's line, not
// this one.
StoreGuard take_lock(const SharedStore& shared,
                     std::source_location here = std::source_location::current()) {
    return lock_store_at(shared, Location::from(here));
}

void warn(std::string message) {
    emit(Level::Warn, kWatcherLogTarget, std::move(message));
}

void info(std::string message) {
    emit(Level::Info, kWatcherLogTarget, std::move(message));
}

// stat follows links, so a dangling link counts as gone, as does a path that cannot be reached.
bool exists_on_disk(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// The stored files whose key lies below `dir` (its text followed by '/').
std::vector<std::string> stored_below(Store& store, const std::string& dir) {
    std::vector<std::string> out;
    auto files = store.all_files();
    // When the listing fails, callers carry on as if nothing were stored below the folder.
    if (!files) return out;
    // The slash keeps siblings apart: for /p/src, /p/src/a.ts matches and /p/src2/x.ts does not.
    const std::string prefix = dir + "/";
    for (auto& f : *files) {
        if (f.path.starts_with(prefix)) out.push_back(std::move(f.path));
    }
    return out;
}

// The event's path relative to the project root; a path outside it names nothing the index
// holds and is ignored with a warning that says what kind of event it was.
std::optional<std::string> inside_root(const WatchEvent& event, const std::string& root,
                                       std::string_view what) {
    auto relative = try_relative_path(event.path, root);
    if (!relative) {
        warn(fmt::format("Ignoring {} outside project root: {}", what, event.path));
    }
    return relative;
}

void handle_file_change(const WatchEvent& event, const SharedStore& shared,
                        const SearchIndex& search, const languages::LanguageRegistry& registry,
                        EventBus& bus) {
    // Since parsing comes first, an unreadable file gets the parse warning even when it lies
    // outside the root.
    auto parsed = parse_single(event.path, registry);
    if (!parsed) {
        warn(fmt::format("Failed to parse {}: {}", event.path, parsed.error().to_string()));
        return;
    }
    auto guard = take_lock(shared);
    auto root = guard->project_root();
    // Without a project root the event is dropped silently.
    if (!root) return;
    if (!inside_root(event, *root, "file change")) return;
    index_parsed_file(*guard, *parsed, *root, event.path, search, bus);
}

void handle_file_delete(const WatchEvent& event, const SharedStore& shared,
                        const SearchIndex& search, EventBus& bus) {
    auto guard = take_lock(shared);
    auto root = guard->project_root();
    if (!root) return;
    // A path outside the root names nothing the index holds; removing by it could only hit
    // a row stored under that very text.
    auto relative = inside_root(event, *root, "file change");
    if (!relative) return;
    // Both events go out whatever remove_file returns; a failure only adds a warning between them.
    bus.emit(FileChanged{*relative, ChangeKind::Removed});
    if (auto r = remove_file(*guard, search, event.path); !r) {
        warn(fmt::format("Failed to remove file {}: {}", event.path, r.error().to_string()));
    }
    bus.emit(FileRemoved{*relative});
}

// Works in two phases. Under one lock it registers the folder and removes stored files that are
// gone from disk; then, only for a folder not known before, it indexes the contents. `root` is
// copied out because the second phase runs after that lock is released.
void handle_directory_create(const WatchEvent& event, const SharedStore& shared,
                             const SearchIndex& search, const languages::LanguageRegistry& registry,
                             EventBus& bus) {
    std::string root;
    bool is_new = false;
    {
        auto guard = take_lock(shared);
        auto stored_root = guard->project_root();
        if (!stored_root) return;
        root = std::move(*stored_root);
        auto relative = inside_root(event, root, "directory event");
        if (!relative) return;
        // An empty relative path is the root itself, which gets no row and no walk.
        if (relative->empty()) return;

        auto known = guard->get_directory_by_path(*relative);
        // A failed lookup counts as unknown too. is_new is set before the registration, so the
        // files are still walked when that fails.
        if (!known || !known->has_value()) {
            is_new = true;
            auto id = guard->upsert_directory_chain(*relative);
            if (id) {
                bus.emit(DirectoryAdded{*relative, *id});
                info(fmt::format("Directory created: {}", *relative));
            } else {
                warn(fmt::format("Failed to register directory {}: {}", *relative,
                                 id.error().to_string()));
            }
        }

        for (const auto& key : stored_below(*guard, event.path)) {
            // Files still on disk are left as stored; they are not read again here.
            if (exists_on_disk(key)) continue;
            if (auto r = remove_file(*guard, search, key); r) {
                bus.emit(FileRemoved{relative_path(key, root)});
                info(fmt::format("Reconciled stale file: {}", key));
            } else {
                warn(fmt::format("Failed to remove stale file {}: {}", key, r.error().to_string()));
            }
        }
    }
    if (!is_new) return;

    // Files that arrived with the folder: each parsed without the lock and stored under a
    // lock of its own, so other writers can get in between. Each is read through the handle
    // of the folder the walk listed it in.
    platform::proc::UniqueFd start(::open(event.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // O_DIRECTORY makes the open fail also when a file has taken the folder's place.
    if (!start) {
        // As the walk itself reports a start it cannot read.
        emit(Level::Warn, kWatcherLogTarget,
             fmt::format("Walk error: {}: {}", event.path, platform::os::error_text(errno)));
        return;
    }
    walk_files_at(event.path, start.get(), registry, [&](HandledFile&& file) {
        // Bytes that are not UTF-8 become U+FFFD in this text, while the read below still uses the
        // name as listed.
        const std::string text = platform::text::lossy(file.entry.path.native());
        auto parsed =
            parse_at_if_changed(file.dir->get(), file.name, file.entry.path, registry, nullptr);
        if (!parsed) {
            warn(fmt::format("Failed to parse {}: {}", text, parsed.error().to_string()));
            // True goes on to the next file, so one failure does not end the walk.
            return true;
        }
        auto guard = take_lock(shared);
        index_parsed_file(*guard, **parsed, root, text, search, bus);
        info(fmt::format("Reconciled missed file: {}", text));
        return true;
    });
}

void handle_directory_delete(const WatchEvent& event, const SharedStore& shared,
                             const SearchIndex& search, EventBus& bus) {
    auto guard = take_lock(shared);
    auto root = guard->project_root();
    if (!root) return;
    auto relative = inside_root(event, *root, "directory event");
    if (!relative) return;
    // No FileRemoved is sent for these files: the one DirectoryRemoved below stands for the whole
    // folder.
    for (const auto& key : stored_below(*guard, event.path)) {
        (void)remove_file(*guard, search, key);
    }
    const SqlValue params[] = {*relative};
    if (auto deleted = guard->execute("DELETE FROM directories WHERE path = ?1", params);
        !deleted) {
        warn(fmt::format("Failed to remove directory {}: {}", *relative,
                         deleted.error().to_string()));
    }
    bus.emit(DirectoryRemoved{*relative});
    info(fmt::format("Directory deleted: {}", event.path));
}

}  // namespace

void index_parsed_file(Store& store, const ParsedFile& file, const std::string& root,
                       const std::string& path, const SearchIndex& search, EventBus& bus) {
    const std::string relative = relative_path(path, root);
    // Looked up before storing, because afterwards a new file would have a row as well. A failed
    // lookup is announced as Added.
    auto row = store.get_file_by_path(path);
    const bool existed = row && row->has_value();
    bus.emit(FileChanged{relative, existed ? ChangeKind::Modified : ChangeKind::Added});
    auto stored = store_single(file, store, search, bus);
    if (!stored) {
        warn(fmt::format("Failed to reindex {}: {}", path, stored.error().to_string()));
        return;
    }
    // False means that nothing was written, so there is no FileIndexed to announce.
    if (*stored) {
        bus.emit(FileIndexed{relative, static_cast<std::uint64_t>(file.symbols.size()), existed});
    }
}

void handle(const WatchEvent& event, const SharedStore& store, const SearchIndex& search,
            const languages::LanguageRegistry& registry, EventBus& bus) {
    // With no default case, the compiler can warn when a new kind is not handled.
    switch (event.kind) {
        case WatchEventKind::FileWritten:
            return handle_file_change(event, store, search, registry, bus);
        case WatchEventKind::FileDeleted:
            return handle_file_delete(event, store, search, bus);
        case WatchEventKind::DirectoryCreated:
            return handle_directory_create(event, store, search, registry, bus);
        case WatchEventKind::DirectoryDeleted:
            return handle_directory_delete(event, store, search, bus);
    }
}

}  // namespace kestrova::core
