#include "desktop/server_output.h"

#include <unistd.h>

#include <cerrno>
#include <thread>

#include "platform/text/text.h"

namespace kestrova_desktop_lib {

void forward_lines(int fd, std::string stream,
                   std::function<void(const nlohmann::ordered_json&)> emit) {
    std::thread([fd, stream = std::move(stream), emit = std::move(emit)] {
        char buf[8192];
        std::string pending;
        bool emitting = true;
        auto line_out = [&](std::string line) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (!kestrova_platform::text::is_valid_utf8(line)) emitting = false;
            if (!emitting) return;
            nlohmann::ordered_json payload;
            payload["stream"] = stream;
            payload["line"] = std::move(line);
            emit(payload);
        };
        while (true) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            if (!emitting) continue;  // keep draining so the writer never blocks
            pending.append(buf, static_cast<size_t>(n));
            size_t start = 0;
            for (size_t nl = pending.find('\n'); nl != std::string::npos;
                 nl = pending.find('\n', start)) {
                line_out(pending.substr(start, nl - start));
                start = nl + 1;
                if (!emitting) break;
            }
            pending.erase(0, start);
        }
        if (emitting && !pending.empty()) line_out(std::move(pending));
        ::close(fd);
    }).detach();
}

}  // namespace kestrova_desktop_lib
