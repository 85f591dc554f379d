#include "platform/shell/one_window.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>
#include <utility>

#include "platform/os.h"

namespace kestrova::platform::shell {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kLock = "window.lock";
constexpr const char* kSocket = "window.sock";
// A request is one line; a startup id is a short token, so anything longer is cut.
constexpr std::size_t kMaxLine = 512;
constexpr auto kRequestLimit = 2s;

// The socket's address through the folder's handle: short whatever the folder's path, and the
// folder this start opened even when its path has changed since.
sockaddr_un socket_address(int folder) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = "/proc/self/fd/" + std::to_string(folder) + "/" + kSocket;
    std::memcpy(addr.sun_path, path.c_str(), std::min(path.size(), sizeof addr.sun_path - 1));
    return addr;
}

int remaining_ms(Clock::time_point end) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// One line (without its end) read from `fd` until `end`; none when the time runs out, the peer
// closes first or the line grows past kMaxLine.
std::optional<std::string> read_line(int fd, Clock::time_point end) {
    std::string line;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, remaining_ms(end));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return std::nullopt;
        char buf[256];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        line.append(buf, static_cast<std::size_t>(n));
        if (const auto at = line.find('\n'); at != std::string::npos) return line.substr(0, at);
        if (line.size() > kMaxLine) return std::nullopt;
    }
}

// Whether the process at the other end of `fd` runs as this user.
bool same_user(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
}

// What a request may carry of the launcher's startup id: printable ASCII, at most 256 bytes.
std::string clean_id(std::string_view id) {
    std::string out;
    for (char c : id.substr(0, 256)) {
        if (c > ' ' && c < 0x7f) out += c;
    }
    return out;
}

void answer(int fd, const std::function<OneWindow::Answer(const std::string&)>& present) {
    if (!same_user(fd)) return;
    const auto line = read_line(fd, Clock::now() + kRequestLimit);
    constexpr std::string_view kVerb = "present";
    if (!line || !line->starts_with(kVerb)) return;
    std::string_view rest = std::string_view(*line).substr(kVerb.size());
    if (!rest.empty() && rest.front() == '\t') rest.remove_prefix(1);
    switch (present(clean_id(rest))) {
        case OneWindow::Answer::Presented:
            (void)os::write_all(fd, "presented\n");
            break;
        case OneWindow::Answer::Hung:
            (void)os::write_all(fd, "hung\n");
            break;
        case OneWindow::Answer::Closing:
            (void)os::write_all(fd, "closing\n");
            break;
        case OneWindow::Answer::None:
            break;
    }
}

}  // namespace

std::expected<OneWindow, std::string> OneWindow::claim(const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    OneWindow w;
    w.folder_.reset(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!w.folder_) return std::unexpected(folder.string() + ": " + os::error_text(errno));
    w.lock_.reset(
        ::openat(w.folder_.get(), kLock, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!w.lock_) {
        return std::unexpected((folder / kLock).string() + ": " + os::error_text(errno));
    }
    (void)w.try_hold();
    return w;
}

bool OneWindow::try_hold() {
    if (held_) return true;
    if (::flock(lock_.get(), LOCK_EX | LOCK_NB) != 0) return false;
    held_ = true;
    // Only the holder of the lock ever makes the socket, so what is there is a former holder's.
    ::unlinkat(folder_.get(), kSocket, 0);
    proc::UniqueFd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_un addr = socket_address(folder_.get());
    if (s && ::bind(s.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
        ::fchmodat(folder_.get(), kSocket, 0600, 0) == 0 && ::listen(s.get(), 8) == 0) {
        listener_ = std::move(s);
    }
    // Without the socket the folder is still held: a later start is then told nothing answered.
    return true;
}

OneWindow::Answer OneWindow::ask_to_present(std::string_view startup_id,
                                            std::chrono::milliseconds limit) const {
    const auto end = Clock::now() + limit;
    const sockaddr_un addr = socket_address(folder_.get());
    proc::UniqueFd s;
    for (;;) {
        s.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!s) return Answer::None;
        if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) break;
        // The holder makes its socket just after taking the lock.
        const bool not_yet = errno == ENOENT || errno == ECONNREFUSED;
        if (!not_yet || Clock::now() + 50ms >= end) return Answer::None;
        std::this_thread::sleep_for(50ms);
    }
    if (!same_user(s.get())) return Answer::None;
    if (!os::write_all(s.get(), "present\t" + clean_id(startup_id) + "\n")) return Answer::None;
    const auto reply = read_line(s.get(), end);
    if (reply == "presented") return Answer::Presented;
    if (reply == "hung") return Answer::Hung;
    if (reply == "closing") return Answer::Closing;
    return Answer::None;
}

bool OneWindow::wait_to_hold(std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (!try_hold()) {
        if (Clock::now() >= end) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

void OneWindow::serve(std::function<Answer(const std::string& startup_id)> present) {
    if (!listener_ || server_.joinable()) return;
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return;
    proc::UniqueFd wake_read(pipe_fds[0]);
    wake_.reset(pipe_fds[1]);
    server_ = std::thread(
        [listener = listener_.get(), wake = std::move(wake_read), present = std::move(present)] {
            for (;;) {
                pollfd p[2] = {{listener, POLLIN, 0}, {wake.get(), POLLIN, 0}};
                if (::poll(p, 2, -1) < 0) {
                    if (errno == EINTR) continue;
                    return;
                }
                if (p[1].revents != 0) return;
                proc::UniqueFd c(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
                if (c) answer(c.get(), present);
            }
        });
}

void OneWindow::stop() {
    if (server_.joinable()) {
        (void)os::write_all(wake_.get(), "x");
        server_.join();
    }
    wake_.reset();
    if (listener_) {
        ::unlinkat(folder_.get(), kSocket, 0);
        listener_.reset();
    }
    // Closing the lock's only descriptor lets the next start take the folder.
    lock_.reset();
    held_ = false;
    folder_.reset();
}

OneWindow::OneWindow(OneWindow&& o) noexcept
    : folder_(std::move(o.folder_)),
      lock_(std::move(o.lock_)),
      held_(std::exchange(o.held_, false)),
      listener_(std::move(o.listener_)),
      wake_(std::move(o.wake_)),
      server_(std::move(o.server_)) {}

OneWindow& OneWindow::operator=(OneWindow&& o) noexcept {
    if (this != &o) {
        stop();
        folder_ = std::move(o.folder_);
        lock_ = std::move(o.lock_);
        held_ = std::exchange(o.held_, false);
        listener_ = std::move(o.listener_);
        wake_ = std::move(o.wake_);
        server_ = std::move(o.server_);
    }
    return *this;
}

OneWindow::~OneWindow() {
    stop();
}

}  // namespace kestrova::platform::shell
