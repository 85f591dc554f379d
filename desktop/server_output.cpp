#include "desktop/server_output.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <thread>

#include "platform/text.h"

namespace kestrova::desktop {
namespace {

nlohmann::ordered_json payload(const std::string& stream, std::string line) {
    nlohmann::ordered_json p;
    p["stream"] = stream;
    p["line"] = std::move(line);
    return p;
}

// The length of `text` without a character that its end cuts short (a lead byte followed by
// fewer continuation bytes than it announces).
size_t without_cut_character(std::string_view text) {
    size_t lead = text.size();
    for (size_t k = 0; k < 4 && lead > 0; ++k) {
        const auto c = static_cast<unsigned char>(text[lead - 1]);
        --lead;
        if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
        const size_t want = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
        return text.size() - lead < want ? lead : text.size();
    }
    return text.size();
}

}  // namespace

std::shared_ptr<OutputReader> OutputReader::start(int fd, std::string stream,
                                                  std::size_t hold_limit) {
    auto reader = std::make_shared<OutputReader>(std::move(stream), hold_limit);
    std::thread([reader, fd] {
        char buf[8192];
        std::string pending;  // the line being read, never more than kMaxLine bytes of it
        bool cut = false;     // the line being read went past kMaxLine; its rest is dropped
        bool whole = true;    // false once a line was not UTF-8: from then on only drain
        auto emit = [&](std::string text) {
            if (!text.empty() && text.back() == '\r') text.pop_back();
            if (!platform::text::is_valid_utf8(text)) whole = false;
            reader->line(std::move(text));
        };
        while (true) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            std::string_view in(buf, static_cast<size_t>(n));
            while (whole && !in.empty()) {
                const size_t nl = in.find('\n');
                const std::string_view part = in.substr(0, nl);
                if (!cut) {
                    const size_t room = kMaxLine - pending.size();
                    pending.append(part.substr(0, room));
                    if (part.size() > room) {
                        // A line without end would grow without limit: what is past the cap is
                        // dropped, the cut is marked, and the line is sent as it stands.
                        cut = true;
                        pending.resize(without_cut_character(pending));
                        pending += kCutMark;
                        emit(std::move(pending));
                        pending.clear();
                    }
                }
                if (nl == std::string_view::npos) break;
                in.remove_prefix(nl + 1);
                if (cut) {
                    cut = false;
                } else {
                    emit(std::move(pending));
                    pending.clear();
                }
            }
        }
        if (whole && !cut && !pending.empty()) emit(std::move(pending));
        ::close(fd);
        reader->finish();
    }).detach();
    return reader;
}

void OutputReader::line(std::string text) {
    std::lock_guard lock(mu_);
    if (!emitting_) return;
    if (!platform::text::is_valid_utf8(text)) {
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

}  // namespace kestrova::desktop
