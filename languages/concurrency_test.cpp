// The registry and the compiled queries are made once, whichever thread asks first.

#include <gtest/gtest.h>

#include <thread>

#include "testing/languages_support.h"

namespace kestrova::languages {
namespace {

// Eight threads each build their own registry object, look up five languages by name and run
// parsing, symbol extraction and relation extraction on one sample per language. Each worker
// writes only to its own slot in two vectors sized beforehand, so no lock is needed. After the
// joins, each slot is compared with slot 0: equal addresses show that one compiled object is
// shared, and equal lines show that the extraction agrees.
TEST(Concurrency, FirstUseFromManyThreadsCompilesOnceAndAgrees) {
    const std::vector<std::pair<std::string, std::string>> files{{"rust", "sample.rs"},
                                                                 {"cpp", "sample.cpp"},
                                                                 {"csharp", "sample.cs"},
                                                                 {"css", "sample.css"},
                                                                 {"javascript", "sample.js"}};
    std::vector<std::string> sources;
    for (const auto& [language, file] : files) sources.push_back(testing::testdata(file));
    constexpr int kThreads = 8;
    std::vector<std::vector<std::vector<std::string>>> results(kThreads);
    std::vector<std::vector<const CompiledQueries*>> compiled(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The index is captured by value because the loop changes it while earlier workers still
        // run. The rest is captured by reference and outlives them, as they are joined below.
        threads.emplace_back([&, t] {
            LanguageRegistry registry;
            for (std::size_t f = 0; f < files.size(); ++f) {
                const LanguageConfig* config = nullptr;
                for (const auto& c : registry.configs()) {
                    if (c.name == files[f].first) config = &c;
                }
                compiled[t].push_back(&config->compiled_queries());
                auto tree = parse_tree(sources[f], *config);
                auto symbols = symbols_from_tree(*tree, sources[f], *config);
                auto relations = relations_from_tree(*tree, sources[f], *config);
                auto lines = testing::symbol_lines(*symbols);
                auto rel = testing::relation_lines(relations);
                lines.insert(lines.end(), rel.begin(), rel.end());
                results[t].push_back(std::move(lines));
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 1; t < kThreads; ++t) {
        EXPECT_EQ(compiled[t], compiled[0]) << "one compilation per language";
        EXPECT_EQ(results[t], results[0]);
    }
    // Threads that all found nothing would also agree, so the first sample must yield at least one
    // line.
    EXPECT_FALSE(results[0][0].empty());
}

}  // namespace
}  // namespace kestrova::languages
