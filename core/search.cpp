/*
 * Keeps a full-text index of files in one SQLite database per folder and leaves matching and
 * ranking to FTS5. A writer holds the database's write lock in one transaction and replaces a
 * file's rows in doc_meta and docs, which are tied together by equal ids. A search turns the query
 * into an FTS5 expression, ranks the ids, then loads the stored text of the hits. Connections are
 * opened through one function that registers the tokenizer, since docs cannot be used without it.
 * The presence of meta.json decides whether a folder is opened or built anew.
 */
#include "core/search.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "core/path.h"
#include "core/search_query.h"
#include "core/search_tokenizer.h"
#include "core/store/log.h"
#include "platform/proc.h"
#include "platform/result.h"
#include "platform/text.h"

namespace kestrova::core {

namespace fs = std::filesystem;

namespace {

constexpr const char* kDbName = "fts.db";
constexpr const char* kMetaName = "meta.json";
constexpr const char* kLockName = "fts.lock";
constexpr const char* kMetaText = "{\"format\":\"kestrova-fts5\",\"version\":1}\n";
// The table definition in create_schema repeats this name as a literal; if the two differ, docs
// asks for a tokenizer that no connection registers.
constexpr const char* kTokenizerName = "kestrova_words";

// Reads the message from the connection, so call it before another SQLite call on the same handle
// replaces the message.
KestrovaError engine_error(sqlite3* db, std::string_view what) {
    return KestrovaError::SearchIndex(
        fmt::format("{}: {}", what, db ? sqlite3_errmsg(db) : "out of memory"));
}

// --- The tokenizer, as FTS5 calls it -----------------------------------------

int tokenizer_create(void*, const char**, int, Fts5Tokenizer** out) {
    // The tokenizer has no state. The address of this static only gives FTS5 a non-null handle,
    // and tokenizer_delete has nothing to free.
    static int instance;
    *out = reinterpret_cast<Fts5Tokenizer*>(&instance);
    return SQLITE_OK;
}

void tokenizer_delete(Fts5Tokenizer*) {}

// FTS5 runs this on stored text and on query phrases alike, so both are split by the same rules.
// The last two numbers given to the callback are the word's byte range in the input.
int tokenizer_tokenize(Fts5Tokenizer*, void* ctx, int /*flags*/, const char* text, int n,
                       int (*token)(void*, int, const char*, int, int, int)) {
    int rc = SQLITE_OK;
    try {
        tokenize_words(std::string_view(text, static_cast<std::size_t>(n)),
                       [&](std::string_view word, std::size_t begin, std::size_t end) {
                           // The word callback returns nothing and so cannot stop tokenize_words.
                           // After an error from FTS5 the remaining words are skipped and that
                           // first code is returned.
                           if (rc != SQLITE_OK) return;
                           rc = token(ctx, 0, word.data(), static_cast<int>(word.size()),
                                      static_cast<int>(begin), static_cast<int>(end));
                       });
    } catch (...) {
        return SQLITE_NOMEM;  // nothing may unwind through SQLite
    }
    return rc;
}

// FTS5 gives out its API through an SQL function: the address of api is bound as a typed pointer
// and stepping the statement fills it in. If the function does not exist, the prepare fails and
// the result is null.
fts5_api* fts5_api_of(sqlite3* db) {
    fts5_api* api = nullptr;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &stmt, nullptr) != SQLITE_OK) return nullptr;
    sqlite3_bind_pointer(stmt, 1, reinterpret_cast<void*>(&api), "fts5_api_ptr", nullptr);
    sqlite3_step(stmt);
    sqlite3_finalize(stmt);
    return api;
}

// One connection to the index database with our tokenizer registered.
class Connection {
  public:
    Connection() = default;
    // The source keeps a null handle, so its destructor does not close the connection a second
    // time.
    Connection(Connection&& o) noexcept : db_(std::exchange(o.db_, nullptr)) {}
    Connection& operator=(Connection&&) = delete;
    ~Connection() {
        if (db_) sqlite3_close_v2(db_);
    }
    sqlite3* get() const { return db_; }
    // Gives up ownership without closing. The caller must close the handle, as IndexWriter does
    // with the one from SearchIndex::writer.
    sqlite3* release() { return std::exchange(db_, nullptr); }

    // Only the index's creation may create the file; every later use needs it in place.
    static Result<Connection> open(const fs::path& file, int busy_ms, bool create = false) {
        // sqlite3_open_v2 can hand back a handle even when it fails. c owns it, so the early
        // returns close it after its message has been read.
        Connection c;
        // NOMUTEX turns off SQLite's locking inside the connection, so two threads must not use
        // one connection at the same time.
        const int flags =
            SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
        const int rc = sqlite3_open_v2(file.c_str(), &c.db_, flags, nullptr);
        if (rc != SQLITE_OK) return std::unexpected(engine_error(c.db_, "cannot open the index"));
        // From here on, result codes carry details in their upper bits, which is why writer()
        // masks with 0xff before it compares with SQLITE_BUSY.
        sqlite3_extended_result_codes(c.db_, 1);
        sqlite3_busy_timeout(c.db_, busy_ms);
        // A tokenizer belongs to the connection and is not stored in the file, so it is registered
        // before a statement touches docs.
        fts5_api* api = fts5_api_of(c.db_);
        if (api == nullptr)
            return std::unexpected(KestrovaError::SearchIndex("SQLite was built without FTS5"));
        fts5_tokenizer tok{tokenizer_create, tokenizer_delete, tokenizer_tokenize};
        if (api->xCreateTokenizer(api, kTokenizerName, nullptr, &tok, nullptr) != SQLITE_OK) {
            return std::unexpected(engine_error(c.db_, "cannot register the tokenizer"));
        }
        return c;
    }

    [[nodiscard]] Result<void> exec(const char* sql) const {
        char* msg = nullptr;
        if (sqlite3_exec(db_, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
            // SQLite allocated msg, so the text is copied before it is freed.
            std::string text = msg ? msg : sqlite3_errmsg(db_);
            sqlite3_free(msg);
            return std::unexpected(KestrovaError::SearchIndex(text));
        }
        return {};
    }

  private:
    sqlite3* db_ = nullptr;
};

// A prepared statement that finalizes itself.
class Stmt {
  public:
    // A failed prepare is only recorded, so ok() has to be checked before use. stmt_ is then null,
    // which sqlite3_finalize accepts.
    Stmt(sqlite3* db, const char* sql) : db_(db) {
        rc_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr);
    }
    ~Stmt() { sqlite3_finalize(stmt_); }
    Stmt(const Stmt&) = delete;
    bool ok() const { return rc_ == SQLITE_OK; }
    sqlite3_stmt* get() const { return stmt_; }
    void bind(int i, std::string_view s) {
        // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller's buffer may
        // go away right after it.
        sqlite3_bind_text(stmt_, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
    }
    void bind(int i, std::int64_t v) { sqlite3_bind_int64(stmt_, i, v); }
    std::string text(int col) const {
        // The text is fetched before its length, so that the length is that of the UTF-8 form. The
        // pointer is good only until the next step or reset, hence the copy. An SQL NULL becomes
        // an empty string.
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
        if (!p) return {};
        return std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
    }

  private:
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
    int rc_;
};

[[nodiscard]] Result<void> create_schema(const Connection& c) {
    // The journal mode cannot switch to WAL inside a transaction, so this runs before BEGIN. WAL
    // lets searches go on reading while a writer is at work.
    if (auto r = c.exec("PRAGMA journal_mode=WAL;"); !r) return r;
    // doc_meta.id and docs.rowid hold the same number for one file, and this is the only link
    // between the tables. UNIQUE makes a second insert of a path fail until its old row is
    // deleted.
    return c.exec(
        "BEGIN IMMEDIATE;"
        "CREATE TABLE IF NOT EXISTS doc_meta (id INTEGER PRIMARY KEY, path TEXT NOT NULL UNIQUE,"
        " language TEXT NOT NULL);"
        "CREATE VIRTUAL TABLE IF NOT EXISTS docs USING fts5(path, content, language, symbol_names,"
        " tokenize = 'kestrova_words');"
        "COMMIT;");
}

[[nodiscard]] Result<void> write_meta(const fs::path& folder) {
    // Written last, under a unique name and renamed, so "meta.json" only ever
    // stands beside a complete index.
    std::string tmpl = (folder / ".meta.json.XXXXXX").native();
    // mkstemp writes the real name into tmpl in place. The temporary file lies in the target
    // folder because rename cannot cross file systems.
    const int fd = ::mkstemp(tmpl.data());
    if (fd < 0) return std::unexpected(KestrovaError::IoErrno(errno));
    const std::string_view text = kMetaText;
    // A short write counts as a failure, and the marker is renamed into place only after its bytes
    // have been synced.
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                    ::fsync(fd) == 0;
    // close may change errno, so it is saved first. Below, a failed rename reports the current
    // value instead of the saved one.
    const int err = errno;
    ::close(fd);
    if (!ok || std::rename(tmpl.c_str(), (folder / kMetaName).c_str()) != 0) {
        const int e = ok ? errno : err;
        ::unlink(tmpl.c_str());
        return std::unexpected(KestrovaError::IoErrno(e));
    }
    return {};
}

// An exclusive flock on the lock file, held until the object goes away. Locks of separate
// opens exclude each other, so this serialises threads of one process as well as processes.
class CreationLock {
  public:
    [[nodiscard]] static Result<CreationLock> take(const fs::path& file) {
        CreationLock lock;
        // O_CLOEXEC keeps the descriptor, and the lock with it, out of programs this process
        // starts. The lock file stays after use: deleting it would let two openers lock different
        // files under one name.
        lock.fd_.reset(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (!lock.fd_) return std::unexpected(KestrovaError::IoErrno(errno));
        // Blocks until the holder lets go; a wait cut short by a signal is taken up again.
        while (::flock(lock.fd_.get(), LOCK_EX) != 0) {
            if (errno != EINTR) return std::unexpected(KestrovaError::IoErrno(errno));
        }
        return lock;
    }

  private:
    CreationLock() = default;
    platform::proc::UniqueFd fd_;
};

}  // namespace

// --- Writer ---------------------------------------------------------------------

struct IndexWriter::Statements {
    explicit Statements(sqlite3* db)
        : find(db, "SELECT id FROM doc_meta WHERE path = ?1"),
          del_doc(db, "DELETE FROM docs WHERE rowid = ?1"),
          del_meta(db, "DELETE FROM doc_meta WHERE id = ?1"),
          meta(db, "INSERT INTO doc_meta (path, language) VALUES (?1, ?2)"),
          doc(db,
              "INSERT INTO docs (rowid, path, content, language, symbol_names) VALUES (?1, ?2, "
              "?3, ?4, ?5)") {}
    bool ok() const { return find.ok() && del_doc.ok() && del_meta.ok() && meta.ok() && doc.ok(); }
    Stmt find, del_doc, del_meta, meta, doc;
};

IndexWriter::IndexWriter(sqlite3* db) : db_(db) {}

// The moved-from writer has a null db_, which tells its destructor that there is nothing to roll
// back or close.
IndexWriter::IndexWriter(IndexWriter&& o) noexcept
    : db_(std::exchange(o.db_, nullptr)), done_(o.done_), statements_(std::move(o.statements_)) {}

IndexWriter::~IndexWriter() {
    if (!db_) return;
    // The statements belong to this connection, so they are finalized first. Unless commit()
    // succeeded, the rollback then undoes the transaction begun in SearchIndex::writer.
    statements_.reset();
    if (!done_) sqlite3_exec(db_, "ROLLBACK;", nullptr, nullptr, nullptr);
    sqlite3_close_v2(db_);
}

namespace {

// Runs a kept statement once more from the start.
bool rerun(sqlite3_stmt* stmt) {
    return sqlite3_step(stmt) == SQLITE_DONE && sqlite3_reset(stmt) == SQLITE_OK;
}

}  // namespace

Result<void> IndexWriter::delete_path(std::string_view path) {
    if (!statements_) statements_ = std::make_unique<Statements>(db_);
    Statements& st = *statements_;
    if (!st.ok()) return std::unexpected(engine_error(db_, "delete"));
    sqlite3_reset(st.find.get());
    st.find.bind(1, path);
    // The ids are collected and the SELECT is reset before deleting, so doc_meta does not change
    // under an open cursor. A path that is not indexed yields no ids and the call succeeds.
    std::vector<std::int64_t> ids;
    int rc;
    while ((rc = sqlite3_step(st.find.get())) == SQLITE_ROW)
        ids.push_back(sqlite3_column_int64(st.find.get(), 0));
    sqlite3_reset(st.find.get());
    if (rc != SQLITE_DONE) return std::unexpected(engine_error(db_, "delete"));
    for (auto id : ids) {
        // Both tables lose the same id, which keeps them paired. If the second delete fails, the
        // first is undone when the writer is dropped without a commit.
        for (Stmt* s : {&st.del_doc, &st.del_meta}) {
            sqlite3_reset(s->get());
            s->bind(1, id);
            if (!rerun(s->get())) return std::unexpected(engine_error(db_, "delete"));
        }
    }
    return {};
}

Result<void> IndexWriter::add_document(const IndexedFile& file) {
    if (!statements_) statements_ = std::make_unique<Statements>(db_);
    Statements& st = *statements_;
    if (!st.ok()) return std::unexpected(engine_error(db_, "add document"));
    // doc_meta goes first because its insert assigns the id that docs reuses. If the path is still
    // present this fails, so delete_path has to come before it.
    sqlite3_reset(st.meta.get());
    st.meta.bind(1, file.path);
    st.meta.bind(2, file.language);
    if (!rerun(st.meta.get())) return std::unexpected(engine_error(db_, "add document"));
    // Read right away, because a later insert on this connection changes it.
    const std::int64_t id = sqlite3_last_insert_rowid(db_);
    sqlite3_reset(st.doc.get());
    st.doc.bind(1, id);
    // The encoding must agree with the query side, which passes path and language values through
    // encode_raw too. doc_meta keeps both unencoded, for lookups by path and for the results.
    st.doc.bind(2, encode_raw(file.path));
    st.doc.bind(3, encode_text(file.content));
    st.doc.bind(4, encode_raw(file.language));
    st.doc.bind(5, encode_text(file.symbol_names));
    if (!rerun(st.doc.get())) return std::unexpected(engine_error(db_, "add document"));
    return {};
}

Result<void> IndexWriter::commit() && {
    // When COMMIT fails, done_ stays false and the destructor still rolls back. A successful
    // commit does not close the connection; that happens when the writer goes away.
    if (sqlite3_exec(db_, "COMMIT;", nullptr, nullptr, nullptr) != SQLITE_OK) {
        return std::unexpected(engine_error(db_, "commit"));
    }
    done_ = true;
    return {};
}

// --- Index ----------------------------------------------------------------------

Schema SearchIndex::build_schema() {
    return Schema{{"path", "content", "language", "symbol_names"}};
}

Result<SearchIndex> SearchIndex::open(const fs::path& folder) {
    // SQLite and open() take C strings, which end at the first NUL, so without this check they
    // would work on a shortened path.
    if (contains_nul(folder.native())) {
        return std::unexpected(
            KestrovaError::Io("invalid index folder: the path holds a NUL byte"));
    }
    SearchIndex index(folder);
    index.schema_ = build_schema();
    auto open_existing = [&]() -> Result<SearchIndex> {
        auto c = Connection::open(folder / kDbName, 5000);
        KESTROVA_FORWARD_ERROR(c);
        // Preparing is enough to show that both tables can be used; the statement is never
        // stepped. The connection closes on return, since SearchIndex keeps the folder and later
        // calls open their own.
        Stmt probe(c->get(), "SELECT 1 FROM doc_meta, docs LIMIT 0");
        if (!probe.ok()) return std::unexpected(engine_error(c->get(), "cannot open the index"));
        return index;
    };
    std::error_code ec;
    // A finished index is opened without taking the creation lock.
    if (fs::is_regular_file(folder / kMetaName, ec)) return open_existing();
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected(KestrovaError::IoErrno(ec.value()));
    // Creating starts by deleting what lies here, so two first opens of one folder (threads or
    // processes) would delete each other's new index and the documents written to it. They take
    // turns on a lock file beside it; whoever comes second finds the marker and opens the index.
    auto lock = CreationLock::take(folder / kLockName);
    KESTROVA_FORWARD_ERROR(lock);
    if (fs::is_regular_file(folder / kMetaName, ec)) return open_existing();
    // No marker: whatever lies here is not a finished index; start a new one.
    for (const char* suffix : {"", "-wal", "-shm"})
        fs::remove(folder / (std::string(kDbName) + suffix), ec);
    auto c = Connection::open(folder / kDbName, 5000, /*create=*/true);
    KESTROVA_FORWARD_ERROR(c);
    KESTROVA_TRY(create_schema(*c));
    // The creation lock is held until the return, so an opener waiting for it finds the marker
    // when its turn comes.
    KESTROVA_TRY(write_meta(folder));
    return index;
}

Result<IndexWriter> SearchIndex::writer() const {
    const auto start = std::chrono::steady_clock::now();
    // Reading the schema for the pragma can meet a lock of another connection for a moment (one
    // that is closing checkpoints the log): that wait is SQLite's own. The writer lock below is
    // waited for by this loop, which reports long waits.
    auto c = Connection::open(folder_ / kDbName, 5000);
    KESTROVA_FORWARD_ERROR(c);
    // A negative cache size is in KiB: 50'000'000 / 1024 gives -48828.
    const std::string cache = fmt::format("PRAGMA cache_size = -{};", kWriterMemoryBudget / 1024);
    KESTROVA_TRY(c->exec(cache.c_str()));
    // With no timeout, BEGIN IMMEDIATE reports a busy lock at once and the loop does the waiting.
    // The setting stays with the connection the writer receives.
    sqlite3_busy_timeout(c->get(), 0);
    for (;;) {
        // IMMEDIATE takes the write lock now, not at the first change, so a writer that was handed
        // out already holds it.
        const int rc = sqlite3_exec(c->get(), "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr);
        if (rc == SQLITE_OK) break;
        const auto waited = std::chrono::steady_clock::now() - start;
        // The wait is cut to whole seconds before comparing: 4.9 s counts as 4 and is retried, 5.0
        // s is not. Errors other than busy end the loop at once.
        if ((rc & 0xff) == SQLITE_BUSY &&
            std::chrono::duration_cast<std::chrono::seconds>(waited) <= kMaxWait) {
            std::this_thread::sleep_for(kRetryStep);
            continue;
        }
        if ((rc & 0xff) == SQLITE_BUSY) {
            return std::unexpected(KestrovaError::SearchIndex(fmt::format(
                "the index writer lock is held elsewhere: {}", sqlite3_errmsg(c->get()))));
        }
        return std::unexpected(engine_error(c->get(), "cannot start a writer"));
    }
    const auto waited_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - start)
                               .count();
    if (waited_ms >= 1000 && enabled(Level::Warn)) {
        emit(Level::Warn, "kestrova_core::search",
             fmt::format("search index: waited {}ms for the writer lock", waited_ms));
    }
    // The open transaction passes to the writer with the connection; on the earlier returns c
    // closes it.
    return IndexWriter(c->release());
}

Result<void> SearchIndex::index_files_batch(const std::vector<IndexedFile>& files) const {
    auto w = writer();
    KESTROVA_FORWARD_ERROR(w);
    for (const auto& f : files) {
        // If a path occurs twice in files, the second entry deletes what the first added, so the
        // last one wins. An early return drops w uncommitted, which rolls back the whole batch.
        if (auto r = w->delete_path(f.path); !r) return r;
        if (auto r = w->add_document(f); !r) return r;
    }
    return std::move(*w).commit();
}

Result<void> SearchIndex::remove_file(std::string_view path) const {
    auto w = writer();
    KESTROVA_FORWARD_ERROR(w);
    if (auto r = w->delete_path(path); !r) return r;
    return std::move(*w).commit();
}

namespace {

// The query as the engine reads it; nothing when nothing can match.
Result<std::optional<std::string>> match_text(std::string_view query) {
    // Gives an error for an unreadable query, an empty optional for one that can match nothing,
    // and otherwise the expression. For example, foo(bar fails at the parenthesis, is blanked to
    // "foo bar" and then parses as two words.
    auto parsed = to_fts_match(query);
    if (!parsed) {
        // If the retry fails too, this message is reported, as it describes the query as it was
        // typed.
        const std::string first = parsed.error();
        const std::string cleaned = clean_query(query);
        // A query such as *** blanks to nothing and gives no hits instead of an error.
        if (platform::text::trim_unicode(cleaned).empty()) return std::optional<std::string>{};
        parsed = to_fts_match(cleaned);
        if (!parsed)
            return std::unexpected(
                KestrovaError::Parse(fmt::format("Query parse error: {}", first)));
    }
    if (!*parsed) return std::optional<std::string>{};
    return std::optional<std::string>(std::move(**parsed));
}

constexpr const char* kRankSql =
    "SELECT rowid, rank FROM docs WHERE docs MATCH ?1 ORDER BY rank LIMIT ?2";
// path and language come from doc_meta because docs holds them in encoded form.
constexpr const char* kLoadSql =
    "SELECT d.content, m.path, m.language FROM docs AS d JOIN doc_meta AS m ON m.id = d.rowid"
    " WHERE d.rowid = ?1";

// Ranks first and loads only the hits' stored fields afterwards: carrying every matching
// document's content through the sort would cost far more than the ranking. Both statements
// are left reset, so no read transaction outlives the call.
Result<std::vector<SearchResult>> run_search(sqlite3* db, Stmt& hits, Stmt& load,
                                             const std::string& match, std::size_t limit) {
    // A destructor does the resetting, so the error returns are covered too.
    struct Reset {
        Stmt& a;
        Stmt& b;
        ~Reset() {
            sqlite3_reset(a.get());
            sqlite3_reset(b.get());
        }
    } reset{hits, load};
    sqlite3_reset(hits.get());
    hits.bind(1, match);
    // SQLite reads a negative LIMIT as no limit, so larger values are capped before the cast to a
    // signed number.
    hits.bind(2, static_cast<std::int64_t>(std::min<std::size_t>(limit, INT64_MAX)));
    std::vector<std::pair<std::int64_t, double>> ranked;
    int rc;
    while ((rc = sqlite3_step(hits.get())) == SQLITE_ROW) {
        ranked.emplace_back(sqlite3_column_int64(hits.get(), 0),
                            sqlite3_column_double(hits.get(), 1));
    }
    if (rc != SQLITE_DONE) return std::unexpected(engine_error(db, "search"));
    std::vector<SearchResult> out;
    out.reserve(ranked.size());
    for (const auto& [id, rank] : ranked) {
        sqlite3_reset(load.get());
        load.bind(1, id);
        rc = sqlite3_step(load.get());
        // An id without a row in both tables fails the whole search; the hit is not skipped.
        if (rc != SQLITE_ROW) return std::unexpected(engine_error(db, "load document"));
        SearchResult r;
        r.score = static_cast<float>(-rank);  // bm25: lower is better
        // Decoded before cutting, so the 200 characters are counted in the decoded text, not in
        // its stored form.
        r.content = snippet_of(decode_text(load.text(0)));
        r.path = load.text(1);
        r.language = load.text(2);
        out.push_back(std::move(r));
    }
    return out;
}

}  // namespace

Result<std::vector<SearchResult>> SearchIndex::search(std::string_view query,
                                                      std::size_t limit) const {
    // Opens a connection for this one call and, unlike SearchReader, does not create a missing
    // database.
    auto c = Connection::open(folder_ / kDbName, 5000);
    KESTROVA_FORWARD_ERROR(c);
    auto match = match_text(query);
    KESTROVA_FORWARD_ERROR(match);
    // Nothing can match, or no room for a hit.
    if (!*match || limit == 0) return std::vector<SearchResult>{};
    // Declared after c, so both statements are finalized before the connection closes.
    Stmt hits(c->get(), kRankSql);
    Stmt load(c->get(), kLoadSql);
    if (!hits.ok() || !load.ok()) return std::unexpected(engine_error(c->get(), "search"));
    return run_search(c->get(), hits, load, **match, limit);
}

// --- A kept reader --------------------------------------------------------------------

struct SearchReader::State {
    std::optional<Connection> connection;  // declared first: the statements go before it
    std::unique_ptr<Stmt> hits;
    std::unique_ptr<Stmt> load;
    dev_t dev = 0;
    ino_t ino = 0;
};

SearchReader::SearchReader(std::filesystem::path folder) : folder_(std::move(folder)) {}
// Defined here, where State is complete: the unique_ptr needs the full type to delete it.
SearchReader::SearchReader(SearchReader&&) noexcept = default;
SearchReader::~SearchReader() = default;

Result<void> SearchReader::ensure_open() {
    // A rebuild replaces the database file (removed and made anew); the connection kept open
    // would go on reading the old one. Its identity is compared on every call: a stat costs
    // microseconds, a fresh connection's cold page cache milliseconds.
    struct stat st {};
    const fs::path db = folder_ / kDbName;
    // False as well when nothing is open yet or the file is gone, so those cases also go through
    // SearchIndex::open.
    const bool same = state_ && ::stat(db.c_str(), &st) == 0 && st.st_dev == state_->dev &&
                      st.st_ino == state_->ino;
    if (!same) {
        // If a step below fails, state_ stays null and the next call starts again from here.
        state_.reset();
        // Creates an empty index where there is none, as every search once did.
        auto index = SearchIndex::open(folder_);
        KESTROVA_FORWARD_ERROR(index);
        auto c = Connection::open(db, 5000);
        KESTROVA_FORWARD_ERROR(c);
        // Built aside and moved into state_ once both statements are prepared, so a non-null
        // state_ is ready for use.
        auto fresh = std::make_unique<State>();
        fresh->connection.emplace(std::move(*c));
        // The identity of the file this connection holds open (it may be replaced again at
        // any moment after the open, so it is taken from the descriptor's own path now).
        if (::stat(db.c_str(), &st) != 0) return std::unexpected(KestrovaError::IoErrno(errno));
        fresh->dev = st.st_dev;
        fresh->ino = st.st_ino;
        fresh->hits = std::make_unique<Stmt>(fresh->connection->get(), kRankSql);
        fresh->load = std::make_unique<Stmt>(fresh->connection->get(), kLoadSql);
        if (!fresh->hits->ok() || !fresh->load->ok())
            return std::unexpected(engine_error(fresh->connection->get(), "search"));
        state_ = std::move(fresh);
        ++opens_;
    }
    return {};
}

Result<std::vector<SearchResult>> SearchReader::search(std::string_view query, std::size_t limit) {
    // The dereferences of state_ below rely on this call. It comes before the query is read, so
    // even an unreadable query creates a missing index.
    KESTROVA_TRY(ensure_open());
    auto match = match_text(query);
    KESTROVA_FORWARD_ERROR(match);
    if (!*match || limit == 0) return std::vector<SearchResult>{};
    return run_search(state_->connection->get(), *state_->hits, *state_->load, **match, limit);
}

std::string snippet_of(std::string_view content) {
    constexpr std::size_t kChars = 200;
    std::size_t pos = 0;
    std::size_t count = 0;
    // Counts characters, not bytes. Content of exactly 200 characters reaches the end and is
    // returned whole; with 201, the first 200 and "..." are returned.
    while (pos < content.size() && count < kChars) {
        platform::text::next_scalar(content, pos);
        ++count;
    }
    if (pos >= content.size()) return std::string(content);
    std::string out = platform::text::lossy(content.substr(0, pos));
    out += "...";
    return out;
}

}  // namespace kestrova::core
