// kestrova_bench_grep <dir> <pattern> [-i]
//
// grep_at over <dir> (one thread), each hit printed as "path:line:text" as the search reports it,
// as `rg -n --no-heading` does; like rg it keeps no hit once printed. A program of its own rather
// than a command of kestrova_bench_cli: it links the code-index library alone, so its start maps
// about a dozen shared objects instead of the four dozen the file tools bring in (git, HTTP, TLS),
// and the process costs what a grep-only program would.
#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>

#include "core/grep.h"

namespace {

constexpr std::size_t kBlock = 1 << 16;

int usage() {
    std::fputs("usage: kestrova_bench_grep <dir> <pattern> [-i]\n", stderr);
    return 2;
}

// The hits' lines put together in one reused block and written a block at a time.
class Printer final : public kestrova::core::LineReceiver {
  public:
    Printer() { block_.reserve(kBlock + 4096); }

    void begin_file(std::string path) override { path_ = std::move(path); }
    bool matched_at(std::uint64_t line_number, std::string_view text, std::uint64_t) override {
        block_ += path_;
        block_ += ':';
        char digits[24];
        const auto end = std::to_chars(digits, digits + sizeof digits, line_number).ptr;
        block_.append(digits, end);
        block_ += ':';
        block_ += text;
        block_ += '\n';
        return block_.size() < kBlock || flush();
    }
    bool context(ContextKind, std::uint64_t, std::string) override { return true; }
    void skipped(std::uint64_t, kestrova::core::SkippedLine::Reason) override {}
    bool full() const override { return failed_; }

    // False once a write has failed.
    bool flush() {
        if (!block_.empty() &&
            std::fwrite(block_.data(), 1, block_.size(), stdout) != block_.size())
            failed_ = true;
        block_.clear();
        return !failed_;
    }

  private:
    std::string path_;
    std::string block_;
    bool failed_ = false;
};

int grep(const char* dir, const char* pattern, bool ignore_case) {
    kestrova::core::GrepOptions o;
    o.case_insensitive = ignore_case;
    Printer out;
    // The start is followed when it is a link, as grep_dir does.
    const int fd = ::open(dir, O_PATH | O_CLOEXEC);
    if (fd < 0) {
        std::perror(dir);
        return 1;
    }
    auto r = kestrova::core::grep_at(fd, dir, pattern, o, out);
    ::close(fd);
    if (!r) {
        std::fprintf(stderr, "%s\n", r.error().to_string().c_str());
        return 1;
    }
    return out.flush() && std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) return usage();
    if (argc == 4 && std::string_view(argv[3]) != "-i") return usage();
    return grep(argv[1], argv[2], argc == 4);
}
