#pragma once

// Helpers shared by the extraction tests: the registry's configurations by name, the sample
// sources under testdata/, and one call that runs the extraction steps over a source.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "languages/config.h"
#include "languages/extract.h"
#include "languages/parents.h"

namespace kestrova::testing {

inline const languages::LanguageConfig& config(std::string_view name) {
    static const languages::LanguageRegistry registry;
    for (const languages::LanguageConfig& c : registry.configs()) {
        if (c.name == name) return c;
    }
    ADD_FAILURE() << "no language " << name;
    return registry.configs().front();
}

inline std::string testdata(std::string_view file) {
    std::ifstream in(std::string(KESTROVA_LANGUAGES_TESTDATA) + "/" + std::string(file),
                     std::ios::binary);
    EXPECT_TRUE(in.good()) << file;
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The committed sample of every language under testdata/, by language name.
inline const std::vector<std::pair<std::string, std::string>>& sample_files() {
    static const std::vector<std::pair<std::string, std::string>> files{
        {"rust", "sample.rs"},       {"typescript", "sample.ts"}, {"tsx", "sample.tsx"},
        {"javascript", "sample.js"}, {"python", "sample.py"},     {"go", "sample.go"},
        {"html", "sample.html"},     {"css", "sample.css"},       {"c", "sample.c"},
        {"cpp", "sample.cpp"},       {"csharp", "sample.cs"},     {"csharp", "file_scoped.cs"}};
    return files;
}

struct Extraction {
    std::vector<languages::ExtractedSymbol> symbols;
    languages::ParentList parents;
    std::vector<languages::ExtractedRelation> relations;
    std::vector<languages::ExtractedDiagnostic> diagnostics;
};

// Tree, symbols, parents, relations with their sources, and every syntax problem.
inline Extraction extract(std::string_view language, std::string_view source) {
    const languages::LanguageConfig& c = config(language);
    Extraction out;
    auto tree = languages::parse_tree(source, c);
    if (!tree) {
        ADD_FAILURE() << tree.error().message;
        return out;
    }
    auto symbols = languages::symbols_from_tree(*tree, source, c);
    if (!symbols) {
        ADD_FAILURE() << symbols.error().message;
        return out;
    }
    out.symbols = std::move(*symbols);
    out.parents = languages::resolve_parents_for_config(out.symbols, c);
    out.relations = languages::relations_from_tree(*tree, source, c);
    languages::assign_relation_sources(out.relations, out.symbols, *tree, source, c);
    languages::collect_errors(tree->root(), source, language, out.diagnostics);
    return out;
}

// "kind name line" of every symbol, in order.
inline std::vector<std::string> symbol_lines(
    const std::vector<languages::ExtractedSymbol>& symbols) {
    std::vector<std::string> out;
    for (const auto& s : symbols) {
        out.push_back(std::string(languages::word(s.kind)) + " " + s.name + " " +
                      std::to_string(s.line_start));
    }
    return out;
}

// "kind target line:col" of every relation, in order.
inline std::vector<std::string> relation_lines(
    const std::vector<languages::ExtractedRelation>& relations) {
    std::vector<std::string> out;
    for (const auto& r : relations) {
        out.push_back(std::string(languages::word(r.kind)) + " " + r.target_name + " " +
                      std::to_string(r.line) + ":" + std::to_string(r.col));
    }
    return out;
}

}  // namespace kestrova::testing
