#include "core/indexer/project.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "core/indexer/pipeline.h"
#include "core/indexer/storage.h"
#include "core/path.h"
#include "core/project_paths.h"
#include "core/resolver.h"
#include "core/search.h"
#include "core/store/lock.h"
#include "core/store/log.h"
#include "core/walker.h"
#include "platform/proc.h"
#include "platform/result.h"
#include "platform/rt.h"

namespace kestrova::core {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kProjectLogTarget = "kestrova_core::indexer::project";

// The writer's page cache: enough that the indexes being filled stay in memory.
constexpr int kWriterCacheKib = 65536;

// What the index holds for one file, as the unchanged test compares it.
struct Stamp {
    std::int64_t mtime = 0;
    std::string hash;
    std::string language;
    std::uint32_t version = 0;
};

struct Unchanged {};
struct Failed {
    std::string path;
    KestrovaError error;
};
using Outcome = std::variant<PreparedFile, Unchanged, Failed>;

// Records the root in a new index; refuses an index recorded for another folder.
[[nodiscard]] Result<void> claim_root(Store& store, const std::string& root) {
    auto recorded = store.get_metadata("project_root");
    KESTROVA_FORWARD_ERROR(recorded);
    if (*recorded) {
        if (normalize_db_path(**recorded) == normalize_db_path(root)) return {};
        return std::unexpected(KestrovaError::Other(
            fmt::format("the index folder of {} already holds the index of {}", root, **recorded)));
    }
    const SqlValue params[] = {std::string("project_root"), root};
    return store.execute("INSERT OR IGNORE INTO metadata (key, value) VALUES (?1, ?2)", params);
}

[[nodiscard]] Result<std::unordered_map<std::string, Stamp>> stored_stamps(Store& store) {
    const std::function<Result<std::pair<std::string, Stamp>>(const Statement&)> map =
        [](const Statement& row) -> Result<std::pair<std::string, Stamp>> {
        std::string path;
        Stamp stamp;
        std::int64_t version = 0;
        KESTROVA_TRY(row.read_columns(0, path, stamp.mtime, stamp.hash, stamp.language, version));
        stamp.version = static_cast<std::uint32_t>(version);
        return std::pair{std::move(path), std::move(stamp)};
    };
    auto rows = store.query_vec<std::pair<std::string, Stamp>>(
        "SELECT path, mtime, hash, COALESCE(language, ''), language_version FROM files", {}, map);
    KESTROVA_FORWARD_ERROR(rows);
    std::unordered_map<std::string, Stamp> out;
    out.reserve(rows->size());
    for (auto& [path, stamp] : *rows) out.emplace(std::move(path), std::move(stamp));
    return out;
}

}  // namespace

Result<Report> index_project(const fs::path& root_arg, const languages::LanguageRegistry& registry,
                             EventBus& bus, const Options& options) {
    std::error_code ec;
    const fs::path root = fs::canonical(root_arg, ec);
    if (ec) return std::unexpected(KestrovaError::IoErrno(ec.value()));
    if (!fs::is_directory(root, ec)) {
        return std::unexpected(
            KestrovaError::Other(fmt::format("{} is not a folder", root.string())));
    }

    auto index_dir = ensure_workspace_index_dir(root);
    KESTROVA_FORWARD_ERROR(index_dir);
    // Two runs over one project take turns, the later one waiting for the earlier to end. A
    // run commits batch after batch with no pause between them, and SQLite's busy wait polls
    // at most every 100 ms, so a second run waiting on the writer lock rarely met it free and
    // failed with "database is locked" once the first ran longer than the busy time-out. The
    // lock goes with the process, a killed run's included.
    platform::proc::UniqueFd run_lock(::open((*index_dir / "indexer.lock").c_str(),
                                             O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!run_lock) return std::unexpected(KestrovaError::IoErrno(errno));
    if (::flock(run_lock.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) return std::unexpected(KestrovaError::IoErrno(errno));
        emit(
            Level::Warn, kProjectLogTarget,
            fmt::format("{}: waiting for another index run of this project to end", root.string()));
        while (::flock(run_lock.get(), LOCK_EX) != 0) {
            if (errno != EINTR) return std::unexpected(KestrovaError::IoErrno(errno));
        }
    }
    auto db_path = workspace_db_path(root);
    KESTROVA_FORWARD_ERROR(db_path);
    auto fulltext_dir = workspace_fulltext_dir(root);
    KESTROVA_FORWARD_ERROR(fulltext_dir);
    auto opened = Store::open(*db_path);
    KESTROVA_FORWARD_ERROR(opened);
    auto shared = make_shared_store(std::move(*opened));
    auto search = SearchIndex::open(*fulltext_dir);
    KESTROVA_FORWARD_ERROR(search);

    Report report;
    report.root = root;
    report.database = *db_path;

    // The walk starts from a handle on the root and every file is read through the handle of
    // the folder that listed it.
    platform::proc::UniqueFd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root_fd) return std::unexpected(KestrovaError::IoErrno(errno));

    std::string recorded_root;
    std::unordered_map<std::string, Stamp> stamps;
    {
        auto guard = lock_store(shared);
        KESTROVA_TRY(claim_root(*guard, root.string()));
        auto recorded = guard->get_metadata("project_root");
        KESTROVA_FORWARD_ERROR(recorded);
        if (*recorded) recorded_root = std::move(**recorded);
        auto got = stored_stamps(*guard);
        KESTROVA_FORWARD_ERROR(got);
        stamps = std::move(*got);
        // A commit in WAL mode is whole once it is in the log, whether or not the log has
        // reached the disk: a killed run loses nothing it committed, and only a crash of the
        // machine itself can take back the last commits, which the next run then redoes.
        KESTROVA_TRY(guard->execute("PRAGMA synchronous=NORMAL"));
        KESTROVA_TRY(guard->execute(fmt::format("PRAGMA cache_size=-{}", kWriterCacheKib)));
        // Fewer, larger checkpoints: a page rewritten by many commits is copied back once.
        KESTROVA_TRY(guard->execute("PRAGMA wal_autocheckpoint=10000"));
        // Every multi-row insert inside a transaction keeps a statement journal of the pages
        // it changes; in memory that costs a copy, in a temporary file a write and a read
        // back per page. The pages one statement changes are few, so memory stays bounded;
        // the index builds at the end, whose sorting grows with the tree, go back to files.
        KESTROVA_TRY(guard->execute("PRAGMA temp_store=MEMORY"));
        if (stamps.empty()) {
            KESTROVA_TRY(guard->begin_bulk_load());
            // The first pass writes only rows it made consistent itself (fresh files, their
            // own symbol ids, targets looked up among stored symbols), so the foreign-key
            // checks on each row, which also make every insert keep a statement journal,
            // buy nothing; a file someone else stored meanwhile is cleared by explicit
            // deletes, not the cascade. They are on again before anything is removed.
            KESTROVA_TRY(guard->execute("PRAGMA foreign_keys=OFF"));
        }
    }
    const bool bulk = stamps.empty();

    Progress& progress = report.progress;
    std::size_t jobs =
        options.jobs ? options.jobs : std::max(1u, std::thread::hardware_concurrency());
    jobs = std::max<std::size_t>(1, jobs);
    const std::size_t batch_size = std::max<std::size_t>(1, options.batch);

    // The walk feeds the parsing threads through a bounded channel, and they feed the writer
    // (this thread) through another: what waits in memory, parsed texts and open folders
    // alike, is bounded by the two channels, whatever the size of the tree.
    struct Work {
        HandledFile file;
        std::string key;
    };
    auto [work_tx, work_rx] =
        platform::rt::bounded_channel<Work>(std::max<std::size_t>(256, 8 * jobs));
    auto [tx, rx] = platform::rt::bounded_channel<Outcome>(batch_size);
    std::atomic<std::size_t> walked{0};
    std::vector<std::string> keys;  // every file the walk found; the walk thread's until joined
    auto walk = platform::rt::spawn([&, sender = std::move(work_tx)](std::stop_token stop) mutable {
        walk_files_at(root, root_fd.get(), registry, [&](HandledFile&& file) {
            std::string key = recorded_root.empty()
                                  ? file.entry.path.string()
                                  : Store::key_below(recorded_root, file.entry.path.string());
            keys.push_back(key);
            walked.fetch_add(1, std::memory_order_relaxed);
            return sender.send(Work{std::move(file), std::move(key)}, stop);
        });
    });
    std::vector<platform::rt::JoinHandle<void>> workers;
    workers.reserve(jobs);
    for (std::size_t w = 0; w < jobs; ++w) {
        workers.push_back(platform::rt::spawn([&, sender = tx](std::stop_token stop) mutable {
            while (auto work = work_rx.recv(stop)) {
                const Stamp* stamp = nullptr;
                if (auto it = stamps.find(work->key); it != stamps.end()) stamp = &it->second;
                auto unchanged = [stamp](std::int64_t mtime, std::string_view hash,
                                         std::string_view language, std::uint32_t version) {
                    return stamp && stamp->mtime == mtime && stamp->hash == hash &&
                           stamp->language == language && stamp->version == version;
                };
                const HandledFile& file = work->file;
                // A file whose parse throws (memory it could not get, say) fails alone; the
                // thread goes on with the others, so the walk never waits on a channel that
                // no thread reads any more.
                Outcome out = Unchanged{};
                try {
                    auto parsed = parse_at_if_changed(file.dir->get(), file.name, file.entry.path,
                                                      registry, unchanged);
                    out = !parsed   ? Outcome(Failed{file.entry.path.string(), parsed.error()})
                          : *parsed ? Outcome(prepare(std::move(**parsed)))
                                    : Outcome(Unchanged{});
                } catch (const std::exception& e) {
                    out = Failed{file.entry.path.string(), KestrovaError::Other(e.what())};
                }
                work.reset();  // the folder's handle goes before the wait for room
                if (!sender.send(std::move(out), stop)) return;
            }
        }));
    }
    { auto drop = std::move(tx); }

    std::vector<PreparedFile> batch;
    std::size_t stored_now = 0;
    auto flush = [&]() -> Result<void> {
        if (batch.empty()) return {};
        auto guard = lock_store(shared);
        auto outcome = store_batch(batch, *guard, *search, bus, false);
        KESTROVA_FORWARD_ERROR(outcome);
        progress.stored += outcome->stored;
        stored_now += outcome->stored;
        progress.unchanged += outcome->unchanged;
        progress.failed += outcome->failed.size();
        for (const auto& [path, err] : outcome->failed) {
            emit(Level::Warn, kProjectLogTarget,
                 fmt::format("Failed to reindex {}: {}", path, err.to_string()));
        }
        progress.done += batch.size();
        progress.total = std::max(walked.load(std::memory_order_relaxed), progress.done);
        batch.clear();
        if (options.on_progress) options.on_progress(progress);
        return {};
    };

    Result<void> status;
    std::size_t since_report = 0;
    while (auto item = rx.recv()) {
        if (auto* parsed = std::get_if<PreparedFile>(&*item)) {
            batch.push_back(std::move(*parsed));
            if (batch.size() >= batch_size) {
                status = flush();
                if (!status) break;
            }
            continue;
        }
        if (auto* failed = std::get_if<Failed>(&*item)) {
            ++progress.failed;
            emit(Level::Warn, kProjectLogTarget,
                 fmt::format("Failed to parse {}: {}", failed->path, failed->error.to_string()));
        } else {
            ++progress.unchanged;
        }
        ++progress.done;
        if (++since_report >= 4096 && options.on_progress) {
            since_report = 0;
            progress.total = std::max(walked.load(std::memory_order_relaxed), progress.done);
            options.on_progress(progress);
        }
    }
    if (!status) {
        rx.close();
        walk.abort();
        for (auto& w : workers) w.abort();
    }
    // A walk that ended on an exception found only part of the tree: the run fails rather than
    // reporting that part as the project (and removing from the index what it did not reach).
    if (auto walked_whole = walk.join(); !walked_whole && status)
        status = std::unexpected(KestrovaError::Other("the walk of the project failed: " +
                                                      walked_whole.error().message));
    for (auto& w : workers) {
        if (auto ended = w.join(); !ended && status)
            status = std::unexpected(
                KestrovaError::Other("a parsing thread failed: " + ended.error().message));
    }
    if (status) status = flush();
    {
        auto guard = lock_store(shared);
        Result<void> restored = guard->execute("PRAGMA temp_store=DEFAULT");
        if (restored && bulk) restored = guard->execute("PRAGMA foreign_keys=ON");
        if (status) status = restored;
        if (bulk) {
            auto built = guard->end_bulk_load();
            if (status) status = built;
        }
    }
    if (!status) return std::unexpected(status.error());
    progress.total = walked.load();

    // Stored files below the root that the walk did not find and that are gone from disk.
    // One the walk missed but that exists was written meanwhile by another writer (the file
    // tools' indexer), and stays.
    {
        auto guard = lock_store(shared);
        const std::unordered_set<std::string> present(keys.begin(), keys.end());
        auto stored = guard->all_files();
        KESTROVA_FORWARD_ERROR(stored);
        const std::string prefix = normalize_db_path(root) + "/";
        for (const auto& f : *stored) {
            if (!normalize_db_path(f.path).starts_with(prefix) || present.contains(f.path)) {
                continue;
            }
            struct stat st;
            if (::stat(f.path.c_str(), &st) == 0) continue;
            KESTROVA_TRY(remove_file(*guard, *search, f.path));
            ++report.removed;
        }
    }

    // Imports are resolved once over the whole index, when anything changed.
    if (stored_now > 0 || report.removed > 0) {
        auto guard = lock_store(shared);
        auto resolved = resolve_file_relations_in(*guard, ResolveScopeAll{});
        KESTROVA_FORWARD_ERROR(resolved);
        report.imports_resolved = *resolved;
    }
    if (options.on_progress) options.on_progress(progress);
    return report;
}

}  // namespace kestrova::core
