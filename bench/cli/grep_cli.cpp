// kestrova_bench_grep <dir> <pattern> [-i]
//
// grep_dir over <dir> (one thread, every hit kept as the code search tool keeps it), then each hit
// printed as "path:line:text", as `rg -n --no-heading` does. A program of its own rather than a
// command of kestrova_bench_cli: it links the code-index library alone, so its start maps about a
// dozen shared objects instead of the four dozen the file tools bring in (git, HTTP, TLS), and
// the process costs what a grep-only program would.
#include <charconv>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "core/grep.h"

namespace {

constexpr std::size_t kBlock = 1 << 16;

int usage() {
    std::fputs("usage: kestrova_bench_grep <dir> <pattern> [-i]\n", stderr);
    return 2;
}

int grep(const char* dir, const char* pattern, bool ignore_case) {
    kestrova::core::GrepOptions o;
    o.case_insensitive = ignore_case;
    auto hits = kestrova::core::grep_dir(dir, pattern, o);
    if (!hits) {
        std::fprintf(stderr, "%s\n", hits.error().to_string().c_str());
        return 1;
    }
    // The hits' lines are put together in one reused block and written a block at a time.
    std::string block;
    block.reserve(kBlock + 4096);
    for (const auto& h : *hits) {
        block += h.path;
        block += ':';
        char digits[24];
        const auto end = std::to_chars(digits, digits + sizeof digits, h.line).ptr;
        block.append(digits, end);
        block += ':';
        block += h.text;
        block += '\n';
        if (block.size() >= kBlock) {
            std::fwrite(block.data(), 1, block.size(), stdout);
            block.clear();
        }
    }
    std::fwrite(block.data(), 1, block.size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) return usage();
    if (argc == 4 && std::string_view(argv[3]) != "-i") return usage();
    return grep(argv[1], argv[2], argc == 4);
}
