#include "desktop/server_output.h"

#include <unistd.h>

#include <cerrno>
#include <thread>

#include "platform/text/text.h"

namespace kestrova_desktop_lib {
namespace {

nlohmann::ordered_json payload(const std::string& stream, std::string line) {
    nlohmann::ordered_json p;
    p["stream"] = stream;
    p["line"] = std::move(line);
    return p;
}

}  // namespace

std::shared_ptr<OutputReader> OutputReader::start(int fd, std::string stream,
                                                  std::size_t hold_limit) {
    auto reader = std::make_shared<OutputReader>(std::move(stream), hold_limit);
    std::thread([reader, fd] {
        char buf[8192];
        std::string pending;
        bool whole = true;  // false once a line was not UTF-8: from then on only drain
        while (true) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            if (!whole) continue;
            pending.append(buf, static_cast<size_t>(n));
            size_t start = 0;
            for (size_t nl = pending.find('\n'); nl != std::string::npos && whole;
                 nl = pending.find('\n', start)) {
                std::string text = pending.substr(start, nl - start);
                start = nl + 1;
                if (!text.empty() && text.back() == '\r') text.pop_back();
                if (!kestrova_platform::text::is_valid_utf8(text)) whole = false;
                reader->line(std::move(text));
            }
            pending.erase(0, start);
        }
        if (whole && !pending.empty()) {
            if (pending.back() == '\r') pending.pop_back();
            reader->line(std::move(pending));
        }
        ::close(fd);
        reader->finish();
    }).detach();
    return reader;
}

void OutputReader::line(std::string text) {
    std::lock_guard lock(mu_);
    if (!emitting_) return;
    if (!kestrova_platform::text::is_valid_utf8(text)) {
        emitting_ = false;
        return;
    }
    if (emit_) {
        emit_(payload(stream_, std::move(text)));
        return;
    }
    held_bytes_ += text.size() + 1;
    held_.push_back(std::move(text));
    while (held_bytes_ > hold_limit_ && !held_.empty()) {
        held_bytes_ -= held_.front().size() + 1;
        held_.pop_front();
        ++dropped_;
    }
}

void OutputReader::attach(EmitLine emit) {
    std::lock_guard lock(mu_);
    emit_ = std::move(emit);
    if (!emit_) return;
    // Sent under the lock, so a line read meanwhile cannot overtake the held ones.
    while (!held_.empty()) {
        emit_(payload(stream_, std::move(held_.front())));
        held_.pop_front();
    }
    held_bytes_ = 0;
}

void OutputReader::finish() {
    std::lock_guard lock(mu_);
    finished_ = true;
    finished_cv_.notify_all();
}

bool OutputReader::wait_finished(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return finished_cv_.wait_for(lock, limit, [&] { return finished_; });
}

std::size_t OutputReader::dropped() const {
    std::lock_guard lock(mu_);
    return dropped_;
}

void forward_lines(int fd, std::string stream, EmitLine emit) {
    OutputReader::start(fd, std::move(stream))->attach(std::move(emit));
}

}  // namespace kestrova_desktop_lib
