// Source extraction over a real code base that Debian ships: C and C++ headers from
// /usr/include, JavaScript and TypeScript from npm's own node_modules, the Python standard
// library, and stylesheets and pages from /usr/share. Each language gets an equal share of
// the line budget; files over 2 MiB are left out, like the indexer does.
//
// Reported per language and for everything: the symbols pass (parse, definitions with their
// signatures, doc comments and display records, and references) as symbols per second, beside
// universal-ctags run on the same files in the same run (its tag count is a counter, so recall
// can be compared). Our pass works on texts already in memory; ctags reads the files itself
// from the page cache and writes its tags to a pipe.
//
// No ratio is printed beside ctags, and the ratio lines say why: the two do not produce the same
// result (ctags writes one tag per name of the kinds it knows, macros, members and prototypes
// among them; ours gives definitions with signatures, doc comments and display records, and
// the references between them), so there is nothing to check them equal on, and the two are
// not timed alike either (ours in this process over texts in memory, ctags as a process).
//
// Display records per second: the display extractors alone, over every definition the tables
// find in the same files (trees parsed and definitions found beforehand; the per-file index of
// ancestors and siblings the extractors read is made inside the timing).
//
// KESTROVA_BENCH_EXTRACT_LINES sets the line budget (default 300000).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "bench/process_run.h"
#include "bench/ratio.h"
#include "languages/config.h"
#include "languages/display_extract.h"
#include "languages/extract.h"

namespace {

namespace fs = std::filesystem;

struct File {
    fs::path path;
    std::string text;
    const kestrova::languages::LanguageConfig* config;
};

struct Group {
    std::string name;
    std::vector<std::string> roots;
    std::vector<std::string> extensions;
    std::vector<File> files;
    long lines = 0;
    std::size_t bytes = 0;
    fs::path list;  // the file list handed to ctags
};

std::vector<Group>& groups() {
    static std::vector<Group> all = [] {
        long budget = 300'000;
        if (const char* s = std::getenv("KESTROVA_BENCH_EXTRACT_LINES")) budget = std::atol(s);
        std::vector<Group> g{
            {"c_cpp_headers", {"/usr/include"}, {"h", "hpp"}, {}, 0, 0, {}},
            {"javascript", {"/usr/lib/node_modules"}, {"js", "mjs", "cjs"}, {}, 0, 0, {}},
            {"typescript", {"/usr/lib/node_modules", "/usr/share"}, {"ts"}, {}, 0, 0, {}},
            {"python", {"/usr/lib/python3.11"}, {"py"}, {}, 0, 0, {}},
            {"css_html", {"/usr/share"}, {"css", "html"}, {}, 0, 0, {}},
        };
        const long share = std::max(1L, budget / static_cast<long>(g.size()));
        kestrova::languages::LanguageRegistry registry;
        fs::path dir = fs::temp_directory_path() / "kestrova-bench-extract";
        fs::create_directories(dir);
        for (Group& group : g) {
            std::vector<fs::path> paths;
            for (const std::string& root : group.roots) {
                std::error_code ec;
                if (!fs::is_directory(root, ec)) continue;
                for (auto it = fs::recursive_directory_iterator(
                         root, fs::directory_options::skip_permission_denied, ec);
                     !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
                    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
                    std::string ext = it->path().extension().string();
                    if (ext.empty()) continue;
                    ext.erase(0, 1);
                    if (std::find(group.extensions.begin(), group.extensions.end(), ext) !=
                        group.extensions.end()) {
                        paths.push_back(it->path());
                    }
                }
            }
            std::sort(paths.begin(), paths.end());
            for (const fs::path& p : paths) {
                if (group.lines >= share) break;
                std::error_code ec;
                if (fs::file_size(p, ec) > 2 * 1024 * 1024 || ec) continue;
                std::ifstream in(p, std::ios::binary);
                std::stringstream ss;
                ss << in.rdbuf();
                std::string text = ss.str();
                std::string ext = p.extension().string().substr(1);
                const kestrova::languages::LanguageConfig* config = registry.for_source(ext, text);
                if (config == nullptr) continue;
                if (kestrova::languages::max_nesting_depth(text, config->name) >=
                    kestrova::languages::kMaxNestingDepth) {
                    continue;
                }
                group.lines += std::count(text.begin(), text.end(), '\n');
                group.bytes += text.size();
                group.files.push_back({p, std::move(text), config});
            }
            group.list = dir / (group.name + ".list");
            std::ofstream list(group.list);
            for (const File& f : group.files) list << f.path.native() << '\n';
            std::fprintf(stderr, "%-14s %6zu files %8ld lines %10zu bytes\n", group.name.c_str(),
                         group.files.size(), group.lines, group.bytes);
        }
        return g;
    }();
    return all;
}

// What each side found, by side and group ("ours/-1", "ctags/2"), for the ratio lines.
std::map<std::string, long>& counts() {
    static std::map<std::string, long> all;
    return all;
}

// The symbols pass over one group (-1: every group).
void BM_Symbols(benchmark::State& state) {
    std::vector<const Group*> chosen;
    for (std::size_t i = 0; i < groups().size(); ++i) {
        if (state.range(0) < 0 || state.range(0) == static_cast<long>(i)) {
            chosen.push_back(&groups()[i]);
        }
    }
    state.SetLabel(state.range(0) < 0 ? "all" : chosen.front()->name);
    long symbols = 0, relations = 0, files = 0;
    std::size_t bytes = 0;
    for (auto _ : state) {
        symbols = relations = files = 0;
        bytes = 0;
        for (const Group* g : chosen) {
            for (const File& f : g->files) {
                auto tree = kestrova::languages::parse_tree(f.text, *f.config);
                if (!tree) continue;
                auto syms = kestrova::languages::symbols_from_tree(*tree, f.text, *f.config);
                auto rels = kestrova::languages::relations_from_tree(*tree, f.text, *f.config);
                symbols += syms ? static_cast<long>(syms->size()) : 0;
                relations += static_cast<long>(rels.size());
                ++files;
                bytes += f.text.size();
            }
        }
    }
    state.counters["symbols"] = static_cast<double>(symbols);
    state.counters["relations"] = static_cast<double>(relations);
    counts()["ours/" + std::to_string(state.range(0))] = symbols;
    state.counters["files_per_s"] = benchmark::Counter(
        static_cast<double>(files), benchmark::Counter::kIsIterationInvariantRate);
    state.SetItemsProcessed(state.iterations() * symbols);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

// Parsing alone, to show the share of the grammar in the symbols pass.
void BM_ParseOnly(benchmark::State& state) {
    std::vector<const Group*> chosen;
    for (std::size_t i = 0; i < groups().size(); ++i) {
        if (state.range(0) < 0 || state.range(0) == static_cast<long>(i)) {
            chosen.push_back(&groups()[i]);
        }
    }
    state.SetLabel(state.range(0) < 0 ? "all" : chosen.front()->name);
    std::size_t bytes = 0;
    for (auto _ : state) {
        bytes = 0;
        for (const Group* g : chosen) {
            for (const File& f : g->files) {
                auto tree = kestrova::languages::parse_tree(f.text, *f.config);
                benchmark::DoNotOptimize(tree);
                bytes += f.text.size();
            }
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

// The trees of every file and the definitions found in them, made once.
struct Definition {
    kestrova::languages::SymbolKind kind;
    TSNode node;
    std::string name;
};
struct Parsed {
    std::size_t group;
    const File* file;
    kestrova::languages::ts::Tree tree;
    std::vector<Definition> definitions;
    std::vector<TSNode> nodes;
};

std::vector<Parsed>& parsed() {
    static std::vector<Parsed> all = [] {
        std::vector<Parsed> out;
        for (std::size_t gi = 0; gi < groups().size(); ++gi) {
            for (const File& f : groups()[gi].files) {
                auto tree = kestrova::languages::parse_tree(f.text, *f.config);
                if (!tree) continue;
                const auto& compiled = f.config->compiled_queries();
                if (!compiled.definitions) continue;
                const auto& defs = *compiled.definitions;
                auto name_index = defs.query.capture_index("name");
                auto definition_index = defs.query.capture_index("definition");
                Parsed p{gi, &f, std::move(*tree), {}, {}};
                kestrova::languages::ts::QueryCursor cursor;
                cursor.exec(defs.query, p.tree.root());
                TSQueryMatch m;
                while (cursor.next_match(m)) {
                    if (!name_index || !defs.query.predicates_hold(m, f.text)) continue;
                    std::optional<TSNode> name, definition;
                    for (std::uint16_t c = 0; c < m.capture_count; ++c) {
                        if (!name && m.captures[c].index == *name_index) name = m.captures[c].node;
                        if (!definition && definition_index &&
                            m.captures[c].index == *definition_index) {
                            definition = m.captures[c].node;
                        }
                    }
                    if (!name) continue;
                    TSNode node = definition.value_or(*name);
                    std::optional<std::string> text;
                    if (f.config->symbol_name != nullptr) {
                        text = f.config->symbol_name(*name, node, f.text);
                    } else {
                        text = kestrova::languages::ts::node_text(*name, f.text);
                    }
                    if (!text) continue;
                    p.definitions.push_back(
                        {f.config->definitions[defs.entry_of_pattern[m.pattern_index]].second, node,
                         std::move(*text)});
                    p.nodes.push_back(node);
                }
                out.push_back(std::move(p));
            }
        }
        return out;
    }();
    return all;
}

void BM_DisplayRecords(benchmark::State& state) {
    parsed();  // parsing and the definition queries stay outside the timing
    state.SetLabel(state.range(0) < 0 ? "all" : groups()[state.range(0)].name);
    long records = 0;
    for (auto _ : state) {
        records = 0;
        for (const Parsed& p : parsed()) {
            if (state.range(0) >= 0 && static_cast<long>(p.group) != state.range(0)) continue;
            kestrova::languages::ts::NodeIndex index(p.tree.root(), p.nodes);
            for (const Definition& d : p.definitions) {
                auto record = kestrova::languages::extract_display(
                    p.file->config->name, d.kind, d.node, d.name, p.file->text, std::nullopt);
                benchmark::DoNotOptimize(record);
                ++records;
            }
        }
    }
    state.counters["records"] = static_cast<double>(records);
    state.SetItemsProcessed(state.iterations() * records);
}

// universal-ctags over the same files: one process per group, tags written to a pipe.
void BM_Ctags(benchmark::State& state) {
    std::vector<const Group*> chosen;
    for (std::size_t i = 0; i < groups().size(); ++i) {
        if (state.range(0) < 0 || state.range(0) == static_cast<long>(i)) {
            chosen.push_back(&groups()[i]);
        }
    }
    state.SetLabel(state.range(0) < 0 ? "all" : chosen.front()->name);
    long tags = 0, files = 0;
    std::size_t bytes = 0;
    counts().erase("ctags/" + std::to_string(state.range(0)));
    for (auto _ : state) {
        tags = files = 0;
        bytes = 0;
        for (const Group* g : chosen) {
            tags += kestrova::bench::count_lines(
                "ctags --options=NONE --sort=no --fields=+n -f - -L '" + g->list.native() +
                "' 2>/dev/null");
            files += static_cast<long>(g->files.size());
            for (const File& f : g->files) bytes += f.text.size();
        }
    }
    state.counters["symbols"] = static_cast<double>(tags);
    counts()["ctags/" + std::to_string(state.range(0))] = tags;
    state.counters["files_per_s"] = benchmark::Counter(
        static_cast<double>(files), benchmark::Counter::kIsIterationInvariantRate);
    state.SetItemsProcessed(state.iterations() * tags);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void per_group(benchmark::internal::Benchmark* b) {
    b->Arg(-1);
    for (long i = 0; i < 5; ++i) b->Arg(i);
}

BENCHMARK(BM_Symbols)->Apply(per_group)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ParseOnly)->Apply(per_group)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DisplayRecords)->Apply(per_group)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Ctags)->Apply(per_group)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    groups();
    kestrova::bench::RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::vector<kestrova::bench::Comparison> pairs;
    for (long i = -1; i < static_cast<long>(groups().size()); ++i) {
        const std::string arg = std::to_string(i);
        const std::string what =
            "symbols pass, " + (i < 0 ? std::string("all") : groups()[i].name) + ", beside ctags";
        auto ours = counts().find("ours/" + arg);
        auto theirs = counts().find("ctags/" + arg);
        if (ours == counts().end() || theirs == counts().end()) continue;
        kestrova::bench::record_check(
            what, false,
            "ours found " + std::to_string(ours->second) + " symbols, ctags wrote " +
                std::to_string(theirs->second) +
                " tags: different sets of different things, and ours ran in this process while "
                "ctags ran as a process");
        pairs.push_back({what, "BM_Symbols/" + arg, "BM_Ctags/" + arg});
    }
    kestrova::bench::print_ratios(reporter, pairs);
    for (const Group& g : groups()) {
        std::error_code ec;
        fs::remove(g.list, ec);
    }
    benchmark::Shutdown();
    return 0;
}
