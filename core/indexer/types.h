#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "languages/extract.h"
#include "languages/parents.h"

namespace kestrova::core {

// The facts of one source file, ready for storage. A file that was not parsed (no language
// claims it, too large, not UTF-8, nested too deeply) has an empty language, content and hash,
// empty lists and language version 0, and is stored all the same.
struct ParsedFile {
    std::string path;  // as given, invalid UTF-8 read as U+FFFD
    std::string language;
    std::string content;
    std::string hash;  // BLAKE3 of content, lowercase hexadecimal
    std::vector<languages::ExtractedSymbol> symbols;
    languages::ParentList parents;
    std::vector<languages::ExtractedRelation> relations;
    std::vector<languages::ExtractedDiagnostic> diagnostics;
    std::int64_t mtime = 0;  // whole seconds since the Unix epoch; 0 when unknown
    std::uint32_t language_version = 0;
};

}  // namespace kestrova::core
