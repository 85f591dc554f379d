/*
 * Writes the raw payloads of one streamed reply to a private log file. create_sse_logger() decides
 * from the environment whether to log, then open_sse_log() makes the folders, opens the file and
 * writes the header. The SseLog it returns owns the file and appends one line per payload until it
 * is closed or destroyed. One time value feeds both the file name and the header, so the two
 * agree.
 */
#include "sdk/llm_providers/sse/logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include <fmt/format.h>

#include "platform/text.h"

namespace kestrova::sdk {

namespace {

std::tm utc(std::chrono::system_clock::time_point now) {
    std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    gmtime_r(&t, &tm);
    return tm;
}

// Creates each missing folder of `dir` with mode 0700; existing folders are left as they are.
void make_private_dirs(const std::filesystem::path& dir) {
    // mkdir() makes one level at a time, so "data/logs" is tried as "data" and then "data/logs".
    // On a failure the loop just stops, and the caller learns of it when opening the file fails.
    std::filesystem::path partial;
    for (const auto& part : dir) {
        partial /= part;
        if (partial.empty() || partial == partial.root_path()) continue;
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return;
    }
}

}  // namespace

void SseLog::write_payload(std::string_view payload) {
    if (!file_) return;
    std::fwrite("data: ", 1, 6, file_);
    // The length is passed because a string_view need not end in NUL.
    std::fwrite(payload.data(), 1, payload.size(), file_);
    std::fputc('\n', file_);
}

void SseLog::close() {
    if (file_) {
        std::fclose(file_);
        // Clearing the pointer lets the destructor run after an explicit close() without closing
        // twice, and turns later writes into no-ops.
        file_ = nullptr;
    }
}

std::string log_file_name(std::string_view model, std::chrono::system_clock::time_point now) {
    std::string cleaned(model);
    for (char& c : cleaned) {
        // A "/" would point into another folder, and a NUL would cut the path short at c_str().
        if (c == '/' || c == '\0') c = '_';
    }
    std::tm tm = utc(now);
    return fmt::format("sse_raw_{}_{:04}{:02}{:02}_{:02}{:02}{:02}.log", cleaned, tm.tm_year + 1900,
                       tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string header_time(std::chrono::system_clock::time_point now) {
    std::tm tm = utc(now);
    // floor rounds down even for times before the epoch, so the fraction is never negative.
    auto since_second = now - std::chrono::floor<std::chrono::seconds>(now);
    long long nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_second).count();
    std::string fraction;
    if (nanos != 0) {
        // For example, 5000000 ns gives ".005", 5001000 gives ".005001" and 1 gives ".000000001";
        // zero padding keeps the place value.
        if (nanos % 1000000 == 0) {
            fraction = fmt::format(".{:03}", nanos / 1000000);
        } else if (nanos % 1000 == 0) {
            fraction = fmt::format(".{:06}", nanos / 1000);
        } else {
            fraction = fmt::format(".{:09}", nanos);
        }
    }
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}{} UTC", tm.tm_year + 1900,
                       tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, fraction);
}

std::unique_ptr<SseLog> open_sse_log(const std::filesystem::path& dir, std::string_view model,
                                     llm::ReasoningFormat format,
                                     std::chrono::system_clock::time_point now) {
    make_private_dirs(dir);
    std::filesystem::path path = dir / log_file_name(model, now);
    // open() is used because it can set the mode at creation. O_NOFOLLOW makes it fail if the file
    // name is a symbolic link, and O_CLOEXEC keeps the descriptor out of programs started by exec.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return nullptr;
    std::FILE* file = ::fdopen(fd, "w");
    // A failed fdopen() leaves the descriptor with the caller; after success, fclose() closes it
    // too.
    if (!file) {
        ::close(fd);
        return nullptr;
    }
    auto log = std::make_unique<SseLog>(file);
    std::string header = fmt::format("# Model: {}\n# Reasoning format: {}\n# Time: {}\n---\n",
                                     model, llm::display_name(format), header_time(now));
    std::fwrite(header.data(), 1, header.size(), file);
    return log;
}

std::unique_ptr<SseLog> create_sse_logger(std::string_view model, llm::ReasoningFormat format) {
    const char* value = std::getenv("KESTROVA_SSE_LOG");
    // Only the presence of the value counts, so "0" also turns logging on, but a value that is not
    // valid UTF-8 is treated as unset.
    if (value == nullptr || !platform::text::is_valid_utf8(value)) return nullptr;
    return open_sse_log(std::filesystem::path("data") / "logs", model, format,
                        std::chrono::system_clock::now());
}

}  // namespace kestrova::sdk
