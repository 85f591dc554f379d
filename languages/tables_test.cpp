// Every language's query table: each entry compiles on its own and merged, every entry
// matches something in a small real source of the language, and the samples give the
// symbols the tables promise.

#include <gtest/gtest.h>

#include <set>

#include "testing/languages_support.h"

namespace kestrova::languages {
namespace {

// One language's inputs and expected result. `language` is the key passed to both testing::config
// and testing::extract. The samples together must match each table entry, but only the first
// sample's symbols are compared with `symbols`, so samples added after it widen coverage without
// changing that list.
struct LanguageCase {
    std::string language;
    std::vector<std::string> samples;
    // "kind name line" of the first sample's symbols, in order.
    std::vector<std::string> symbols;
};

// GoogleTest finds this by argument-dependent lookup and uses it to print the parameter, so a
// failure shows the language name instead of a dump of the whole struct.
void PrintTo(const LanguageCase& c, std::ostream* os) {
    *os << c.language;
}

class LanguageTable : public ::testing::TestWithParam<LanguageCase> {};

// The entries whose patterns match somewhere in `source`, predicates applied.
std::set<std::size_t> matched_entries(const MergedQuery& q, const ts::Tree& tree,
                                      std::string_view source) {
    // Holds entry indexes, not matches: a pattern that matches many nodes still adds one element.
    std::set<std::size_t> out;
    ts::QueryCursor cursor;
    cursor.exec(q.query, tree.root());
    TSQueryMatch m;
    while (cursor.next_match(m)) {
        // The cursor yields matches on structure alone, because the C library does not evaluate
        // text predicates. Without this check an entry whose #eq? or #match? condition fails would
        // still count as matched.
        if (q.query.predicates_hold(m, source)) out.insert(q.entry_of_pattern[m.pattern_index]);
    }
    return out;
}

// Runs once per language. It compiles the entries one by one, then checks the merged queries, then
// collects the entries matched over the samples, and last compares the first sample's symbols.
TEST_P(LanguageTable, EveryQueryCompilesAndMatchesARealSource) {
    const LanguageCase& c = GetParam();
    const LanguageConfig& config = testing::config(c.language);

    // Compiling each text alone ties a syntax error to its own entry. EXPECT rather than ASSERT
    // lets the loop go on, so one run reports each broken entry.
    for (const auto& [text, kind] : config.definitions) {
        auto q = ts::Query::compile(config.language, text);
        EXPECT_TRUE(q.has_value()) << text << ": " << (q ? "" : q.error().message);
    }
    for (const auto& [text, kind] : config.references) {
        auto q = ts::Query::compile(config.language, text);
        EXPECT_TRUE(q.has_value()) << text << ": " << (q ? "" : q.error().message);
    }
    const CompiledQueries& compiled = config.compiled_queries();
    // ASSERT, because the code below dereferences both merged queries. The streamed message is
    // evaluated only on failure, which is when error() may be read.
    ASSERT_TRUE(compiled.definitions.has_value()) << compiled.definitions.error().message;
    ASSERT_TRUE(compiled.references.has_value());
    // One pattern per entry, mapped back to it.
    ASSERT_EQ(compiled.definitions->query.pattern_count(), config.definitions.size());
    // An entry that held two patterns would break this equality: 10 entries with one of them
    // doubled would give 11 patterns.
    ASSERT_EQ(compiled.references->query.pattern_count(), config.references.size());
    // Definitions must also keep table order, so pattern p comes from entry p. For references only
    // the count is compared.
    for (std::size_t p = 0; p < config.definitions.size(); ++p) {
        EXPECT_EQ(compiled.definitions->entry_of_pattern[p], p);
    }

    // Filled across the samples, so an entry passes if one of them matches it. The csharp case
    // relies on this being a union over two files.
    std::set<std::size_t> defs, refs;
    for (const std::string& file : c.samples) {
        // The tree stores byte ranges, not text, so the predicates must be given the same string
        // that was parsed.
        std::string source = testing::testdata(file);
        auto tree = parse_tree(source, config);
        ASSERT_TRUE(tree.has_value());
        // A sample has to go through extraction without diagnostics, so a broken sample is
        // reported by file name and not just as missing matches.
        EXPECT_TRUE(testing::extract(c.language, source).diagnostics.empty()) << file;
        // merge moves over the entries not yet present; those already found stay behind in the
        // temporary set and are dropped with it.
        defs.merge(matched_entries(*compiled.definitions, *tree, source));
        refs.merge(matched_entries(*compiled.references, *tree, source));
    }
    // An unmatched entry is reported by its position in the table, counted from 0.
    for (std::size_t e = 0; e < config.definitions.size(); ++e) {
        EXPECT_TRUE(defs.contains(e)) << "definition entry " << e << " never matched";
    }
    for (std::size_t e = 0; e < config.references.size(); ++e) {
        EXPECT_TRUE(refs.contains(e)) << "reference entry " << e << " never matched";
    }

    // Only the front sample has an expected list; for csharp, file_scoped.cs serves the entry and
    // diagnostics checks alone.
    std::string source = testing::testdata(c.samples.front());
    EXPECT_EQ(testing::symbol_lines(testing::extract(c.language, source).symbols), c.symbols);
}

// The lambda at the end names each test after its language. GoogleTest requires such names to be
// unique and made of letters, digits and underscores, hence spellings like cpp and csharp.
INSTANTIATE_TEST_SUITE_P(
    Languages, LanguageTable,
    ::testing::Values(
        LanguageCase{
            "rust",
            {"sample.rs"},
            {"import std::collections::HashMap 1", "import crate::util::{parse, Token} 2",
             "struct Point 7", "enum Shape 12", "trait Area 17", "impl Shape 21",
             "function area 22", "const LIMIT 30", "static GREETING 31", "type_alias Index 32",
             "module inner 34", "function helper 35", "function build 41", "function main 45"}},
        LanguageCase{"typescript",
                     {"sample.ts"},
                     {"import \"fs/promises\" 1", "import 'path' 2", "interface LoadOptions 5",
                      "type_alias Loader 10", "enum Mode 12", "function load 14",
                      "function helper 18", "const twice 22", "function twice 22", "const LIMIT 23",
                      "class Cache 25", "function get 28", "const c 33"}},
        LanguageCase{"tsx",
                     {"sample.tsx"},
                     {"import \"react\" 1", "interface Props 3", "function Header 7",
                      "const label 8", "const App 12", "function App 12", "type_alias Size 16",
                      "enum Tone 17", "class Store 19", "function load 20"}},
        LanguageCase{
            "javascript",
            {"sample.js"},
            {"import \"events\" 1", "const fs 2", "function readConfig 4", "function double 8",
             "const double 8", "const MAX 9", "function counter 11", "const i 12",
             "function start 16", "class Server 20", "function constructor 21",
             "function listen 26", "class Plain 31", "const view 33"}},
        LanguageCase{"python",
                     {"sample.py"},
                     {"import os 1", "import sys 2", "import json 2", "import collections 3",
                      "function helper 8", "class Config 12", "function __init__ 15",
                      "function name 20", "class Point 25", "function cached 30"}},
        LanguageCase{
            "go",
            {"sample.go"},
            {"import \"fmt\" 3", "import \"os\" 6", "import \"strings\" 7", "const Limit 10",
             "const A 13", "const B 14", "struct Point 17", "interface Shape 21",
             "function Scale 28", "function main 32", "function run 38"}},
        LanguageCase{"html",
                     {"sample.html"},
                     {"element html 2", "element head 3", "element meta 4", "element title 5",
                      "import \"style.css\" 6", "element link 6", "element body 8", "element div 9",
                      "element a 10", "element img 11", "import \"app.js\" 13"}},
        LanguageCase{"css",
                     {"sample.css"},
                     {"import \"base.css\" 1", "module root 3", "class card 7",
                      "class card__title--big 12", "const main 16", "animation fade 20"}},
        LanguageCase{
            "c",
            {"sample.c"},
            {"import <stdio.h> 1", "import \"list.h\" 2", "type_alias size_type 4",
             "type_alias compare_fn 5", "struct node 7", "struct number 12", "enum color 17",
             "function sum 20", "function dup_name 26", "function split 27", "function main 29"}},
        LanguageCase{"cpp",
                     {"sample.cpp"},
                     {"import <vector> 1", "import \"widget.hpp\" 2", "module ui::detail 4",
                      "type_alias Size 6", "type_alias Id 7", "type_alias Callback 8",
                      "class Box 11", "function get 13", "function size 14", "class Box 21",
                      "struct Point 23", "struct Value 27", "enum Color 32", "function find 36",
                      "function operator== 40", "function main 44"}},
        LanguageCase{"csharp",
                     {"sample.cs", "file_scoped.cs"},
                     {"import System 1", "import System.Text.Json 2", "module Shop.Orders 4",
                      "class Order 6", "function Id 9", "function Saved 11", "function Order 13",
                      "function ~Order 14", "function this[] 16", "function operator + 18",
                      "function implicit operator int 19", "function CompareTo 21",
                      "function Local 23", "class Line 29", "struct Money 30",
                      "interface IPriced 31", "enum State 32", "type_alias Notify 33"}}),
    [](const auto& info) { return info.param.language; });

}  // namespace
}  // namespace kestrova::languages
