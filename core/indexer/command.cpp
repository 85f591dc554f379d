/*
 * Reads the arguments, indexes one folder and reports the outcome on stderr. The exit status is 0
 * for a completed run or a help request, 1 for a failed run and 2 for wrong usage. The outer
 * function only turns exceptions into status 1, while the inner one does the work, with an
 * optional message sink and a progress line that share the terminal.
 */
#include "core/indexer/command.h"

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/events/bus.h"
#include "core/indexer/project.h"
#include "core/store/log.h"
#include "languages/config.h"

namespace kestrova::core {

namespace {

constexpr const char* kUsage =
    "usage: kestrova-index [--jobs N] [--verbose] PROJECT_FOLDER\n"
    "Indexes the folder's source files into its code index (~/.kestrova/WORKSPACE/...).\n"
    "  --jobs N    parsing threads (default: one per core)\n"
    "  --verbose   print every file that could not be read, parsed or stored\n";

int usage_error(std::string_view why) {
    // A string view need not end in a null byte, so its length is passed as the precision, which
    // printf takes as an int.
    std::fprintf(stderr, "[index] %.*s\n%s", static_cast<int>(why.size()), why.data(), kUsage);
    return 2;
}

int run_unguarded(int argc, char** argv);

}  // namespace

int run(int argc, char** argv) {
    // Whatever escapes the run, an allocation failure included, is reported as its failure.
    try {
        return run_unguarded(argc, argv);
    } catch (const std::exception& e) {
        // An exception skips the reset at the end of the run, so the sink that --verbose installed
        // is removed here.
        set_sink(nullptr);
        std::fprintf(stderr, "[index] %s\n", e.what());
    } catch (...) {
        set_sink(nullptr);
        std::fputs("[index] the run failed unexpectedly\n", stderr);
    }
    return 1;
}

namespace {

// Files that fail are counted in the summary but do not change the exit status; only a missing
// report gives 1.
int run_unguarded(int argc, char** argv) {
    Options options;
    std::string folder;
    bool verbose = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // Help ends the run at once, so later arguments are not checked, though an earlier mistake
        // is reported first.
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (arg == "--verbose") {
            verbose = true;
        } else if (arg == "--jobs") {
            if (++i >= argc) return usage_error("--jobs needs a number");
            char* end = nullptr;
            const long n = std::strtol(argv[i], &end, 10);
            // Trailing text such as "8x" leaves end short of the terminator. An empty string
            // parses as 0 and an overflowing number as the largest long, so the range test rejects
            // both.
            if (*end != '\0' || n < 1 || n > 1024)
                return usage_error("--jobs needs a number from 1 to 1024");
            options.jobs = static_cast<std::size_t>(n);
        } else if (!arg.empty() && arg.front() == '-') {
            // A folder whose name starts with a dash has to be given as ./-name.
            return usage_error(fmt::format("unknown option {}", arg));
        } else if (folder.empty()) {
            folder = arg;
        } else {
            return usage_error("one project folder only");
        }
    }
    if (folder.empty()) return usage_error("no project folder given");

    if (verbose) {
        set_sink(std::make_shared<const Sink>([](const Event& e) {
            if (e.level <= Level::Warn) {
                // The escape sequence clears the progress line first, so that the message does not
                // run into its remains.
                std::fprintf(stderr, "\r\033[K[index] %s\n", e.message.c_str());
            }
        }));
    }

    // The progress line is rewritten in place on a terminal and left out elsewhere.
    const bool terminal = ::isatty(STDERR_FILENO) == 1;
    const auto started = std::chrono::steady_clock::now();
    auto last = started;
    if (terminal) {
        options.on_progress = [&](const Progress& p) {
            const auto now = std::chrono::steady_clock::now();
            // Redraws at most every 100 ms, but lets the final count through: an update 40 ms
            // after the last drawn one is dropped unless done has reached total.
            if (p.done < p.total && now - last < std::chrono::milliseconds(100)) return;
            last = now;
            std::fprintf(stderr,
                         "\r\033[K[index] %zu/%zu files (%zu stored, %zu unchanged, %zu failed)",
                         p.done, p.total, p.stored, p.unchanged, p.failed);
            std::fflush(stderr);
        };
    }

    NoopBus bus;
    languages::LanguageRegistry registry;
    auto report = index_project(folder, registry, bus, options);
    // Clears the last progress line before the error or the summary is printed.
    if (terminal) std::fputs("\r\033[K", stderr);
    set_sink(nullptr);
    if (!report) {
        std::fprintf(stderr, "[index] %s: %s\n", folder.c_str(),
                     report.error().to_string().c_str());
        return 1;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const auto& p = report->progress;
    // The rate counts unchanged and failed files too, so 200 files in 0.5 s give 400 files/s; a
    // zero duration prints 0 instead of dividing by it.
    std::fprintf(stderr,
                 "[index] %s: %zu files, %zu stored, %zu unchanged, %zu removed, %zu failed in "
                 "%.2f s (%.0f files/s)\n[index] index: %s\n",
                 report->root.c_str(), p.total, p.stored, p.unchanged, report->removed, p.failed,
                 seconds, seconds > 0 ? static_cast<double>(p.total) / seconds : 0.0,
                 report->database.c_str());
    return 0;
}

}  // namespace

}  // namespace kestrova::core
