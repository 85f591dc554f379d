#pragma once

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "llm_core/reasoning.h"

namespace kestrova::sdk {

// The raw log of one streamed reply: a header, then every payload as "data: {}\n". Write
// errors are ignored; the reply never depends on its log.
class SseLog {
  public:
    explicit SseLog(std::FILE* file) : file_(file) {}
    ~SseLog() { close(); }
    SseLog(const SseLog&) = delete;
    SseLog& operator=(const SseLog&) = delete;

    void write_payload(std::string_view payload);
    void close();

  private:
    std::FILE* file_;
};

// Opens the raw log when KESTROVA_SSE_LOG is set (to anything, even empty); none otherwise or
// when the file cannot be made. The file is data/logs/sse_raw_{model}_{UTC %Y%m%d_%H%M%S}.log
// under the working directory. It holds whole conversations, so the folders are made 0700 and
// the file 0600; "/" and NUL in the model id become "_".
std::unique_ptr<SseLog> create_sse_logger(std::string_view model, llm::ReasoningFormat format);

// The same in a chosen folder at a chosen time, without looking at the environment.
std::unique_ptr<SseLog> open_sse_log(const std::filesystem::path& dir, std::string_view model,
                                     llm::ReasoningFormat format,
                                     std::chrono::system_clock::time_point now);

// "sse_raw_{model}_{%Y%m%d_%H%M%S}.log" with "/" and NUL in the model replaced by "_".
std::string log_file_name(std::string_view model, std::chrono::system_clock::time_point now);

// "YYYY-MM-DD HH:MM:SS[.fraction] UTC"; the fraction has 3, 6 or 9 digits, the fewest that are
// exact.
std::string header_time(std::chrono::system_clock::time_point now);

}  // namespace kestrova::sdk
