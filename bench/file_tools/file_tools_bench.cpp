// The workspace file tools against the command-line tools that do the same job, in one run.
// Every comparison runs both sides as processes (ours through bench/cli, which starts, makes
// the calls and prints their JSON results) and checks that they produced the same result
// before its ratio is printed:
// - read_file of an 8 MiB text file, whole, beside `cat` into a pipe: the content read is the
//   file's bytes;
// - read_file's git history lookup in a repository of 2,000 commits where the file changed
//   only in the first one, beside `git log -1 --format=%H -- <file>`: the same commit;
// - search_files '*.rs' over a tree of 200,000 files (20 x 20 x 25 folders of 20 files, a
//   .gitignore per second-level folder), beside `rg --files -g '*.rs' -j1`: the same paths;
// - copy_path of a 20,000-file tree beside `cp -r`: the same tree;
// - 1,000 edit_file replace edits on a 1 MB file beside one `sed -i` doing the same 1,000
//   substitutions: the same bytes.
// read_file in-process and list_dir are timed alone, for orientation (no outside tool does
// their job as they do it); read_file in-process is also held, in turns, against a plain read(2)
// loop of the same file into a page-aligned block, the fastest its reading can be.
//
// KESTROVA_BENCH_TREE_FILES and KESTROVA_BENCH_COPY_FILES scale the two trees.
#include <fcntl.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "agent_tools/executor/dispatcher.h"
#include "agent_tools/families.h"
#include "bench/process_run.h"
#include "bench/ratio.h"
#include "platform/aligned_buffer.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// An unset variable gives the fallback. A set one goes through atol, so text that does not start
// with a number counts as 0.
long env_or(const char* name, long fallback) {
    const char* s = std::getenv(name);
    return s ? std::atol(s) : fallback;
}

// mkdtemp creates the directory and writes its real name over the six X's in place, so tmpl must
// be a writable string and holds the final path once the call returns. The process ends if no
// directory can be made.
fs::path make_temp(const char* tag) {
    std::string tmpl =
        (fs::temp_directory_path() / fmt::format("kestrova-bench-{}-XXXXXX", tag)).string();
    if (!mkdtemp(tmpl.data())) std::exit(1);
    return tmpl;
}

// The command goes through the shell, which is what makes the cd, the && chains and the input
// redirect in make_repo work.
int run(const std::string& cmd) {
    return std::system(cmd.c_str());
}

// Single quotes keep spaces and dollar signs from the shell. The path itself must hold no single
// quote, since that would end the quoting.
std::string quoted(const fs::path& p) {
    return "'" + p.native() + "'";
}

// ---- fixtures -------------------------------------------------------------------------

struct Fixtures {
    // Default member initialisers run before the constructor's body, so the directory exists by
    // the time the fixtures are written. Everything else lives below it, which lets the destructor
    // clear all of it with one remove_all.
    fs::path root = make_temp("file-tools");
    fs::path big_tree, copy_src, repo;
    long tree_files = 0, copy_files = 0;
    std::string big_file_name = "big.txt";

    Fixtures() {
        // An 8 MiB text file of 100-byte lines.
        {
            // The enclosing block closes the stream at its end, so the whole file is written out
            // before anything reads or measures it.
            std::ofstream out(root / big_file_name);
            std::string line(99, 'x');
            // Each line is 99 characters and a line feed. 8,388,608 / 100 rounds down to 83,886
            // lines, so the file has 8,388,600 bytes, 8 short of a full 8 MiB.
            for (int i = 0; i < 8 * 1024 * 1024 / 100; ++i) out << line << '\n';
        }
        make_tree(env_or("KESTROVA_BENCH_TREE_FILES", 200'000));
        make_copy_source(env_or("KESTROVA_BENCH_COPY_FILES", 20'000));
        make_repo();
        std::fprintf(stderr, "file tools fixtures under %s: %ld tree files, %ld copy files\n",
                     root.c_str(), tree_files, copy_files);
    }
    // The object is a function-local static, so this runs at normal exit and also when must()
    // calls std::exit. The error_code form keeps a failed removal from throwing out of the
    // destructor.
    ~Fixtures() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }

    // Builds whole leaf folders of 20 files, so the count is rounded down to a multiple of 20 but
    // never below one folder. tree_files counts what was written, including the files that the
    // ignore rules exclude.
    void make_tree(long want) {
        big_tree = root / "tree";
        // rg applies .gitignore rules only inside a git repository, and an empty .git directory is
        // enough to mark one. Without it rg would list ignored files too.
        fs::create_directories(big_tree / ".git");
        std::ofstream(big_tree / ".gitignore") << "*.tmp\nbuild/\n";
        const long per_leaf = 20;
        const long leaves = std::max(1L, want / per_leaf);
        for (long leaf = 0; leaf < leaves; ++leaf) {
            // The leaf number is split like digits: 500 leaves per a folder, 25 per b folder. Leaf
            // 537 gives 537 / 500 = 1, (537 / 25) % 20 = 1 and 537 % 25 = 12, so a1/b1/c12. The
            // default 10,000 leaves fill a0 to a19.
            fs::path dir = big_tree / fmt::format("a{}", leaf / 500) /
                           fmt::format("b{}", (leaf / 25) % 20) / fmt::format("c{}", leaf % 25);
            fs::create_directories(dir);
            // True for the first c folder of each b folder, so every b folder gets its .gitignore
            // once. The parent exists because create_directories has just made the whole chain.
            if (leaf % 25 == 0) std::ofstream(dir.parent_path() / ".gitignore") << "*.log\n";
            // The extension follows f % 5, so a leaf has four files of each kind. One file in five
            // is .rs, which makes 40,000 of the default 200,000, while the .log and .tmp files
            // give the ignore rules something to drop.
            static const char* kExt[] = {".rs", ".ts", ".md", ".log", ".tmp"};
            for (long f = 0; f < per_leaf; ++f) {
                std::ofstream(dir / fmt::format("f{}{}", f, kExt[f % 5])) << "x";
                ++tree_files;
            }
        }
    }

    // Files of 512 bytes go into folders of 100, numbered across the whole tree: file 250 is
    // d2/f250.txt.
    void make_copy_source(long want) {
        copy_src = root / "copy_src";
        for (long i = 0; i < want; ++i) {
            fs::path dir = copy_src / fmt::format("d{}", i / 100);
            // The folder is made with the first file of each hundred. The other 99 rely on the
            // loop running in order.
            if (i % 100 == 0) fs::create_directories(dir);
            std::ofstream(dir / fmt::format("f{}.txt", i)) << std::string(512, 'c');
            ++copy_files;
        }
    }

    // Ordinary git commands commit old.txt, then fast-import stacks 2,000 commits on top that
    // touch only other.txt. A lookup of old.txt's last change therefore has to go back through all
    // of those before it finds its commit.
    void make_repo() {
        repo = root / "repo";
        fs::create_directories(repo);
        std::ofstream(repo / "old.txt") << "old\n";
        // These settings keep the system-wide git configuration and a .gitconfig in the real home
        // directory out of the fixture. They also supply the identity without which git refuses to
        // commit.
        const std::string env =
            "GIT_CONFIG_NOSYSTEM=1 HOME=" + quoted(root) +
            " GIT_AUTHOR_NAME=A GIT_AUTHOR_EMAIL=a@example.com GIT_COMMITTER_NAME=A "
            "GIT_COMMITTER_EMAIL=a@example.com";
        // A variable assignment before a shell command holds for that command alone, which is why
        // env is repeated after each && in the commands below.
        const std::string in = "cd " + quoted(repo) + " && " + env + " ";
        run(in + "git init -q -b main && " + env + " git add -A && " + env +
            " git commit -q -m first");
        std::ofstream script(root / "import.txt");
        // One commit record per round, each dated a second after the one before, so the dates
        // follow the order of the history.
        for (int i = 0; i < 2000; ++i) {
            script << "commit refs/heads/main\ncommitter A <a@example.com> " << (1704096000 + i)
                   << " +0000\ndata 2\nc\n";
            // fast-import does not take up the existing branch tip by itself, so the first record
            // names it as parent; without this the imported commits would start a separate
            // history. Later records continue from the commit before them in the same stream.
            if (i == 0) script << "from refs/heads/main^0\n";
            // The data header needs the exact byte count, line feed included: commit 12 has the
            // body "12" plus a line feed, so its size is 3. The body differs each time, so each
            // commit really changes other.txt.
            std::string body = std::to_string(i) + "\n";
            script << "M 100644 inline other.txt\ndata " << body.size() << "\n" << body << "\n";
        }
        // The script must be flushed to disk before the shell opens it as fast-import's input.
        script.close();
        // fast-import moves the branch but leaves the index and working tree as they were. The
        // reset brings both to the new tip, so other.txt does not show up as deleted.
        run(in + "git fast-import --quiet < " + quoted(root / "import.txt") + " && " + env +
            " git reset -q --hard main");
    }
};

// Built on the first call and shared by every benchmark. main makes that first call, so building
// the trees never falls inside a timed loop.
Fixtures& fixtures() {
    static Fixtures f;
    return f;
}

// A tool error ends the process with the tool's name and message. Callers can use the result
// unchecked, and a failed call is never timed as if it were a fast one.
Json must(const kestrova::tools::ToolExecutor& exec, const char* tool, Json params) {
    auto r = exec.execute(tool, std::move(params));
    if (!r) {
        std::fprintf(stderr, "%s failed: %s\n", tool, r.error().to_string().c_str());
        std::exit(1);
    }
    return std::move(*r);
}

// ---- read_file ------------------------------------------------------------------------

// A file of calls for the driver, one JSON call per line.
fs::path calls_file(const std::string& name, const std::vector<Json>& calls) {
    // dump() without an indent escapes line feeds inside strings, so each call stays on one line.
    // The stream closes on return, so the file is complete before a caller starts the driver.
    const fs::path file = fixtures().root / (name + ".calls");
    std::ofstream out(file);
    for (const auto& c : calls) out << c.dump() << '\n';
    return file;
}

// The driver's JSON lines, parsed; none when it failed.
std::optional<std::vector<Json>> driver_results(const std::vector<std::string>& command) {
    auto out = kestrova::bench::output_of(command);
    if (!out) return std::nullopt;
    std::vector<Json> results;
    std::size_t start = 0;
    while (start < out->size()) {
        // A last line without a line feed still counts, because its end is then taken as the end
        // of the output. Empty output gives an empty vector, which differs from the nullopt of a
        // failed run.
        std::size_t end = out->find('\n', start);
        if (end == std::string::npos) end = out->size();
        // With exceptions off, a line that is not JSON becomes a discarded value instead of
        // throwing, so results stay in step with the output lines.
        results.push_back(Json::parse(out->substr(start, end - start), nullptr, false));
        start = end + 1;
    }
    return results;
}

// The executor is made once, outside the loop, so only the calls are timed. The file's 83,886
// lines stay under the max_lines given here.
void BM_ReadFileWhole(benchmark::State& state) {
    kestrova::tools::ToolExecutor exec = kestrova::tools::workspace_executor(
        kestrova::tools::ExecutionContext(fixtures().root), nullptr);
    for (auto _ : state) {
        Json r =
            must(exec, "read_file",
                 {{"path", fixtures().big_file_name}, {"max_lines", 1'000'000}, {"max_bytes", 0}});
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(state.iterations() *
                            static_cast<int64_t>(fs::file_size(fixtures().root / "big.txt")));
}

// ---- read_file beside a plain read, in this process ----------------------------------------

// The thread's own CPU time, in seconds.
double thread_cpu() {
    // This clock stands still while the thread is blocked or waiting for a processor, so other
    // load on the machine disturbs it less than wall time. Work done by other threads is not
    // counted.
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The whole file by a plain read(2) loop into a page-aligned block, the fastest a read of it
// gets: what read_file's own reading is held against.
std::string_view plain_read(const fs::path& file, kestrova::platform::AlignedBuffer& block) {
    // The returned view points into the block, so it holds only until the next read into that
    // block. A file that cannot be opened gives an empty view.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::size_t got = 0;
    for (;;) {
        const ssize_t n = ::read(fd, block.data() + got, block.capacity() - got);
        // Zero means end of file, but read also returns it when the block is full, since the
        // length asked for is then 0. The block must therefore be at least as large as the file.
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return {block.data(), got};
}

// The same string names the equality check and the timing series, so the two can be matched up
// when the ratios are printed.
constexpr const char* kReadInProcess =
    "read_file whole 8 MiB in process vs a plain read(2) loop into a page-aligned block, CPU time";
constexpr const char* kReadStep =
    "the read into a string as read_all makes it (straight into the string's own storage) vs the "
    "same plain loop, CPU time";

// Both sides in this thread, in turns, each timed by the thread's CPU time: the whole read_file
// call (read, checks, line rules, the JSON value), and only its read of the bytes into a string.
void BM_ReadFileBesidePlainRead(benchmark::State& state) {
    kestrova::tools::ToolExecutor exec = kestrova::tools::workspace_executor(
        kestrova::tools::ExecutionContext(fixtures().root), nullptr);
    const fs::path file = fixtures().root / fixtures().big_file_name;
    const Json params = {
        {"path", fixtures().big_file_name}, {"max_lines", 1'000'000}, {"max_bytes", 0}};
    // The extra byte leaves room after the last byte of the file, so the final read asks for one
    // byte and sees the real end of file.
    kestrova::platform::AlignedBuffer block(fs::file_size(file) + 1);
    {
        const Json r = must(exec, "read_file", params);
        const std::string plain(plain_read(file, block));
        std::string chunked;
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        const bool read_ok =
            fd >= 0 && kestrova::platform::read_appending(fd, chunked, UINT64_MAX).has_value();
        if (fd >= 0) ::close(fd);
        // read_file's content lacks the file's last line feed, so one is added before comparing.
        // An empty plain read never counts as a match.
        const bool same = !plain.empty() && r.value("content", "") + "\n" == plain;
        kestrova::bench::record_check(
            kReadInProcess, same, same ? "content is the plain read's bytes" : "content differs");
        kestrova::bench::record_check(kReadStep, read_ok && chunked == plain,
                                      "the same bytes on both sides");
    }
    kestrova::bench::Interleaved whole{kReadInProcess, "plain read loop", {}, {}};
    kestrova::bench::Interleaved step{kReadStep, "plain read loop", {}, {}};
    for (auto _ : state) {
        // Each round runs read_file, the plain loop, the read step and the plain loop again. Each
        // of our two timings thus has its own plain read right after it, and slow drift in the
        // machine's speed falls on both sides of a pair.
        const double t0 = thread_cpu();
        Json r = must(exec, "read_file", params);
        benchmark::DoNotOptimize(r);
        const double t1 = thread_cpu();
        benchmark::DoNotOptimize(plain_read(file, block));
        const double t2 = thread_cpu();
        // A new string each round means its storage is obtained anew inside the timed span.
        // Opening, closing and asking for the file size are timed with it, just as plain_read's
        // own open and close are.
        std::string bytes;
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || !kestrova::platform::read_appending(fd, bytes, UINT64_MAX, nullptr,
                                                          fs::file_size(file)))
            return state.SkipWithError("the read failed");
        ::close(fd);
        benchmark::DoNotOptimize(bytes);
        const double t3 = thread_cpu();
        benchmark::DoNotOptimize(plain_read(file, block));
        const double t4 = thread_cpu();
        whole.ours_s.push_back(t1 - t0);
        whole.theirs_s.push_back(t2 - t1);
        step.ours_s.push_back(t3 - t2);
        step.theirs_s.push_back(t4 - t3);
    }
    // The medians must be taken before the series are moved into record_interleaved below.
    state.counters["read_file_cpu_ms"] = kestrova::bench::median(whole.ours_s) * 1000.0;
    state.counters["read_step_cpu_ms"] = kestrova::bench::median(step.ours_s) * 1000.0;
    state.counters["plain_read_cpu_ms"] = kestrova::bench::median(whole.theirs_s) * 1000.0;
    kestrova::bench::record_interleaved(std::move(whole));
    kestrova::bench::record_interleaved(std::move(step));
}

// The whole file through a pipe into this process, as a tool reading `cat`'s output gets it.
void BM_CatIntoPipe(benchmark::State& state) {
    const std::string path = (fixtures().root / "big.txt").string();
    for (auto _ : state) {
        auto r = kestrova::bench::run_process({"cat", path});
        // SkipWithError only marks the run as failed; the return is what leaves the function, so
        // no throughput is reported for it.
        if (!r.ok) return state.SkipWithError("cat failed");
    }
    state.SetBytesProcessed(state.iterations() *
                            static_cast<int64_t>(fs::file_size(fixtures().root / "big.txt")));
}

constexpr const char* kReadWhole = "read_file whole 8 MiB, process vs cat into a pipe";

// Ours as a process: start, read_file of the whole file, print the JSON result into the pipe.
void BM_ReadFileWhole_Process(benchmark::State& state) {
    const std::string root = fixtures().root.string();
    const std::vector<std::string> command = {KESTROVA_BENCH_CLI, "read_file", root,
                                              fixtures().big_file_name};
    {
        // The check stays outside the timed loop. The library may call this function several times
        // while it settles on an iteration count, and the check is then made again each time.
        auto out = kestrova::bench::output_of(command);
        auto cat = kestrova::bench::output_of({"cat", (fixtures().root / "big.txt").string()});
        // A failed driver leaves r null and unreadable output leaves it discarded. Neither is an
        // object, so the test below stops before value(), which throws on anything else.
        const Json r = out ? Json::parse(*out, nullptr, false) : Json();
        // The content is the file's text less its last line feed.
        const bool same = r.is_object() && cat && r.value("content", "") + "\n" == *cat;
        kestrova::bench::record_check(kReadWhole, same,
                                      same ? "content is cat's bytes" : "content differs");
    }
    for (auto _ : state) {
        auto r = kestrova::bench::run_process(command);
        if (!r.ok) return state.SkipWithError("the driver failed");
    }
    state.SetBytesProcessed(state.iterations() *
                            static_cast<int64_t>(fs::file_size(fixtures().root / "big.txt")));
}

constexpr const char* kHistory = "read_file history lookup vs git log -1, both processes";

void BM_ReadFileHistory_Process(benchmark::State& state) {
    const fs::path calls =
        calls_file("history", {Json{{"tool", "read_file"}, {"params", {{"path", "old.txt"}}}}});
    const std::vector<std::string> command = {KESTROVA_BENCH_CLI, "calls", fixtures().repo.string(),
                                              calls.string()};
    {
        auto ours = driver_results(command);
        // Stays empty unless the driver gave exactly one result. The length test below then
        // rejects it, which matters because an empty string is a prefix of every commit id.
        std::string sha;
        if (ours && ours->size() == 1) sha = (*ours)[0]["history"]["last_change"].value("sha", "");
        auto git = kestrova::bench::output_of(
            {"git", "-C", fixtures().repo.string(), "log", "-1", "--format=%H", "--", "old.txt"});
        // Ours names the commit by its abbreviated id, git by its full one.
        const bool same = sha.size() >= 7 && git && git->starts_with(sha);
        kestrova::bench::record_check(
            kHistory, same,
            same ? "the same commit" : "ours " + sha + ", git's " + git.value_or("nothing"));
    }
    for (auto _ : state) {
        if (!kestrova::bench::run_process(command).ok)
            return state.SkipWithError("the driver failed");
    }
}

void BM_GitLogOne(benchmark::State& state) {
    const std::vector<std::string> command = {
        "git", "-C", fixtures().repo.string(), "log", "-1", "--format=%H", "--", "old.txt"};
    for (auto _ : state) {
        if (!kestrova::bench::run_process(command).ok) return state.SkipWithError("git failed");
    }
}

// ---- list_dir / search_files ------------------------------------------------------------

void BM_ListDirDepth2(benchmark::State& state) {
    kestrova::tools::ToolExecutor exec = kestrova::tools::workspace_executor(
        kestrova::tools::ExecutionContext(fixtures().big_tree), nullptr);
    size_t entries = 0;
    // The entry count is kept from the last round; the rounds all list the same unchanged tree.
    for (auto _ : state) entries = must(exec, "list_dir", {{"max_depth", 2}})["entries"].size();
    state.counters["entries"] = static_cast<double>(entries);
}

constexpr const char* kSearchFiles = "search_files *.rs vs rg --files -j1, both processes";

void BM_SearchFilesRs_Process(benchmark::State& state) {
    const fs::path calls = calls_file(
        "search",
        {Json{{"tool", "search_files"},
              {"params", {{"path", "."}, {"pattern", "*.rs"}, {"max_results", 10'000'000}}}}});
    // Without the result cap of 500, so the whole tree is walked and listed.
    const std::vector<std::string> command = {
        KESTROVA_BENCH_CLI, "calls", fixtures().big_tree.string(), calls.string(), "--no-cap"};
    size_t matches = 0;
    {
        auto ours = driver_results(command);
        std::vector<std::string> a;
        if (ours && ours->size() == 1) {
            for (const auto& m : (*ours)[0]["matches"]) a.push_back(m.value("path", ""));
        }
        // The two sides may walk the folders in different orders, so both lists are sorted before
        // they are compared.
        std::sort(a.begin(), a.end());
        matches = a.size();
        // rg runs inside the tree with no path argument, so it prints paths relative to the tree,
        // in the form ours are compared in. The timed rg below gets the full path instead, and its
        // output is not compared.
        auto rg = kestrova::bench::output_of({"rg", "--no-config", "--files", "-j1", "-g", "*.rs"},
                                             fixtures().big_tree.string());
        const auto b = rg ? kestrova::bench::sorted_lines(*rg) : std::vector<std::string>{};
        // Requiring at least one path keeps two failed runs, both with empty lists, from passing
        // as equal.
        kestrova::bench::record_check(kSearchFiles, !a.empty() && a == b,
                                      std::to_string(a.size()) + " paths ours, " +
                                          std::to_string(b.size()) + " rg's" +
                                          (a == b ? ", identical" : ", not the same"));
    }
    for (auto _ : state) {
        if (!kestrova::bench::run_process(command).ok)
            return state.SkipWithError("the driver failed");
    }
    state.counters["matches"] = static_cast<double>(matches);
    // Items are the files in the tree, not the matches, because the walk is the work being
    // measured: 200,000 by default against 40,000 matches.
    state.SetItemsProcessed(state.iterations() * fixtures().tree_files);
}

void BM_RipgrepFilesRs(benchmark::State& state) {
    const std::vector<std::string> command = {
        "rg", "--no-config", "--files", "-j1", "-g", "*.rs", fixtures().big_tree.string()};
    for (auto _ : state) {
        if (!kestrova::bench::run_process(command).ok) return state.SkipWithError("rg failed");
    }
    state.SetItemsProcessed(state.iterations() * fixtures().tree_files);
}

// ---- copy_path --------------------------------------------------------------------------

constexpr const char* kCopy = "copy_path 20,000 files vs cp -r, both processes";

// Every file below `dir` with its size and bytes' sum, by path below `dir`.
std::string tree_listing(const fs::path& dir) {
    std::vector<std::string> lines;
    std::error_code ec;
    // A missing directory sets ec and gives the end iterator at once, so the listing is empty. The
    // caller tests for that before it trusts an equal result.
    for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::end(it); it.increment(ec)) {
        std::string line = it->path().lexically_relative(dir).string();
        if (it->is_regular_file()) {
            std::ifstream in(it->path(), std::ios::binary);
            const std::string bytes((std::istreambuf_iterator<char>(in)), {});
            std::size_t sum = 0;
            // Multiplying before each addition makes the sum depend on byte order: "ab" gives 97 *
            // 131 + 98 = 12805, "ba" gives 12935. Overflow simply wraps, since the type is
            // unsigned.
            for (const char c : bytes) sum = sum * 131 + static_cast<unsigned char>(c);
            line += " " + std::to_string(bytes.size()) + " " + std::to_string(sum);
        }
        lines.push_back(std::move(line));
    }
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

void BM_CopyPathTree_Process(benchmark::State& state) {
    const fs::path calls = calls_file(
        "copy", {Json{{"tool", "copy_path"},
                      {"params", {{"sources", {"copy_src"}}, {"destination", "copy_dst"}}}}});
    const std::vector<std::string> command = {KESTROVA_BENCH_CLI, "calls", fixtures().root.string(),
                                              calls.string()};
    for (auto _ : state) {
        state.PauseTiming();
        // Each round must start without a destination, and removing the old one is not timed. The
        // copy from the last round stays on disk, where BM_CpRecursive compares it with its own.
        fs::remove_all(fixtures().root / "copy_dst");
        state.ResumeTiming();
        if (!kestrova::bench::run_process(command).ok)
            return state.SkipWithError("the driver failed");
    }
    state.SetItemsProcessed(state.iterations() * fixtures().copy_files);
}

void BM_CpRecursive(benchmark::State& state) {
    const std::vector<std::string> command = {"cp", "-r", fixtures().copy_src.string(),
                                              (fixtures().root / "cp_dst").string()};
    for (auto _ : state) {
        state.PauseTiming();
        // cp -r into an existing directory would put the copy inside it, as cp_dst/copy_src, so
        // later rounds would build a different tree.
        fs::remove_all(fixtures().root / "cp_dst");
        state.ResumeTiming();
        if (!kestrova::bench::run_process(command).ok) return state.SkipWithError("cp failed");
    }
    state.SetItemsProcessed(state.iterations() * fixtures().copy_files);
    // Both copies are in place now: they must hold the same tree.
    const std::string ours = tree_listing(fixtures().root / "copy_dst");
    const std::string theirs = tree_listing(fixtures().root / "cp_dst");
    kestrova::bench::record_check(kCopy, !ours.empty() && ours == theirs,
                                  ours == theirs ? "identical trees" : "the trees differ");
}

// ---- edit_file --------------------------------------------------------------------------

// A 1 MB file of numbered tokens; edit i replaces "tok<i>:" with "TOK<i>:".
void write_edit_target(const fs::path& p) {
    std::ofstream out(p);
    size_t written = 0;
    // Lines are 67 to 70 bytes long and numbers start again after 4999, so the file ends in its
    // third pass. Tokens 0 to 999, the ones edited, each occur three times, and both sides must
    // change all three to agree.
    for (int i = 0; written < 1'000'000; ++i) {
        std::string line = fmt::format("tok{}: {}\n", i % 5000, std::string(60, 'e'));
        out << line;
        written += line.size();
    }
}

constexpr const char* kEdit = "1,000 edit_file replaces vs sed -i, both processes";

void BM_EditFileReplace1000_Process(benchmark::State& state) {
    std::vector<Json> edits;
    // The colon closes the number, so the edit for "tok1:" leaves "tok10:" alone. Each edit is a
    // separate call, so the driver handles 1,000 calls in one process.
    for (int i = 0; i < 1000; ++i) {
        edits.push_back(Json{{"tool", "edit_file"},
                             {"params",
                              {{"path", "edit.txt"},
                               {"edits",
                                {{{"type", "replace"},
                                  {"search", fmt::format("tok{}:", i)},
                                  {"replace", fmt::format("TOK{}:", i)}}}}}}});
    }
    const fs::path calls = calls_file("edits", edits);
    const std::vector<std::string> command = {KESTROVA_BENCH_CLI, "calls", fixtures().root.string(),
                                              calls.string()};
    for (auto _ : state) {
        state.PauseTiming();
        // The target is written afresh, untimed, before each round. After one round its tokens are
        // in capitals and a second run would find nothing to replace.
        write_edit_target(fixtures().root / "edit.txt");
        state.ResumeTiming();
        if (!kestrova::bench::run_process(command).ok)
            return state.SkipWithError("the driver failed");
    }
    state.SetItemsProcessed(state.iterations() * 1000);
}

void BM_SedInPlace1000(benchmark::State& state) {
    std::string script;
    for (int i = 0; i < 1000; ++i) {
        script += fmt::format("s/tok{0}:/TOK{0}:/g\n", i);
    }
    // The temporary stream closes at the end of this statement, so the script is complete before
    // sed reads it.
    std::ofstream(fixtures().root / "edits.sed") << script;
    const std::vector<std::string> command = {"sed", "-i", "-f",
                                              (fixtures().root / "edits.sed").string(),
                                              (fixtures().root / "sed.txt").string()};
    for (auto _ : state) {
        state.PauseTiming();
        write_edit_target(fixtures().root / "sed.txt");
        state.ResumeTiming();
        if (!kestrova::bench::run_process(command).ok) return state.SkipWithError("sed failed");
    }
    state.SetItemsProcessed(state.iterations() * 1000);
    auto bytes = [](const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), {});
    };
    // edit.txt is what BM_EditFileReplace1000_Process left after its last round, so that benchmark
    // must run first. Both files started from the same generated text, so equal bytes mean equal
    // edits.
    const std::string ours = bytes(fixtures().root / "edit.txt");
    const bool same = !ours.empty() && ours == bytes(fixtures().root / "sed.txt");
    kestrova::bench::record_check(kEdit, same, same ? "identical files" : "the files differ");
}

// Wall time is used because a child process's work does not show in this process's own CPU time.
// Benchmarks run in the order registered here, and the copy and edit checks depend on that order.
BENCHMARK(BM_ReadFileWhole)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CatIntoPipe)->Unit(benchmark::kMillisecond)->UseRealTime();
// A fixed count makes the library call the function once, instead of again with growing counts, so
// one full set of timings is recorded. 41 is odd, so there is a single middle sample.
BENCHMARK(BM_ReadFileBesidePlainRead)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(41);
BENCHMARK(BM_ReadFileWhole_Process)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadFileHistory_Process)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GitLogOne)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ListDirDepth2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SearchFilesRs_Process)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RipgrepFilesRs)->Unit(benchmark::kMillisecond)->UseRealTime();
// Three rounds are fixed here and for cp below, so both sides copy the tree equally often.
BENCHMARK(BM_CopyPathTree_Process)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_CpRecursive)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_EditFileReplace1000_Process)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);
BENCHMARK(BM_SedInPlace1000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace

// The fixtures are built before any benchmark starts. Each entry joins a check's name to the two
// benchmarks it covers. BM_ReadFileBesidePlainRead is not listed, since it times both sides itself
// and hands over the series with record_interleaved.
int main(int argc, char** argv) {
    fixtures();
    return kestrova::bench::run_and_print_ratios(
        argc, argv,
        {{kReadWhole, "BM_ReadFileWhole_Process", "BM_CatIntoPipe"},
         {kHistory, "BM_ReadFileHistory_Process", "BM_GitLogOne"},
         {kSearchFiles, "BM_SearchFilesRs_Process", "BM_RipgrepFilesRs"},
         {kCopy, "BM_CopyPathTree_Process", "BM_CpRecursive"},
         {kEdit, "BM_EditFileReplace1000_Process", "BM_SedInPlace1000"}});
}
