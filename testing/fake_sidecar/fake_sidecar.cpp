// A stand-in for the desktop server and the two daemons that tests copy under their names. It
// reads its behaviour from "<its own path>.conf" (one key=value per line) so that every copy can
// act differently:
//   port=N               the port to listen on (else the value after --port)
//   listen_after_ms=N    wait before listening; listen=never does not listen at all
//   stdout=TEXT          written to standard output at start (\n, \r, \\ and \xNN are decoded)
//   stderr=TEXT          the same for standard error
//   flood_bytes=N        N more bytes of output lines on standard output
//   flood_before_listen=1  the flood is written before listening, not beside it
//   stdout_every_ms=N    "tick <n>" on standard output every N ms
//   crash_after_ms=N     abort after N ms
//   ignore_sigterm=1     SIGTERM is ignored
//   record=PATH          writes pid, parent pid, arguments and environment to PATH at start
// Then it waits until it is killed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>

extern char** environ;

namespace {

std::map<std::string, std::string> read_conf(const std::string& path) {
    std::map<std::string, std::string> out;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        const auto eq = line.find('=');
        if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return out;
}

std::string decode(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\' || i + 1 == s.size()) {
            out += s[i];
            continue;
        }
        const char c = s[++i];
        if (c == 'n') {
            out += '\n';
        } else if (c == 'r') {
            out += '\r';
        } else if (c == 'x' && i + 2 < s.size()) {
            out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

void write_all(int fd, const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
        const ssize_t n = ::write(fd, data.data() + off, data.size() - off);
        if (n <= 0) return;
        off += static_cast<size_t>(n);
    }
}

void record(const std::string& path, int argc, char** argv) {
    std::string text =
        "pid " + std::to_string(::getpid()) + "\nppid " + std::to_string(::getppid()) + "\n";
    for (int i = 0; i < argc; ++i) text += std::string("arg ") + argv[i] + "\n";
    for (char** e = environ; *e != nullptr; ++e) text += std::string("env ") + *e + "\n";
    const std::string tmp = path + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary);
        out << text;
    }
    std::rename(tmp.c_str(), path.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return 2;
    self[n] = '\0';
    auto conf = read_conf(std::string(self) + ".conf");
    auto get = [&](const std::string& k) {
        auto it = conf.find(k);
        return it == conf.end() ? std::string() : it->second;
    };
    if (get("ignore_sigterm") == "1") ::signal(SIGTERM, SIG_IGN);
    if (!get("record").empty()) record(get("record"), argc, argv);

    int port = get("port").empty() ? 0 : std::stoi(get("port"));
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string(argv[i]) == "--port") port = std::stoi(argv[i + 1]);
    }
    if (!get("stdout").empty()) write_all(1, decode(get("stdout")));
    if (!get("stderr").empty()) write_all(2, decode(get("stderr")));
    if (!get("crash_after_ms").empty()) {
        const int ms = std::stoi(get("crash_after_ms"));
        std::thread([ms] {
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            std::abort();
        }).detach();
    }
    if (!get("flood_bytes").empty()) {
        const long long total = std::stoll(get("flood_bytes"));
        auto flood = [total] {
            const std::string line(1023, 'x');
            for (long long sent = 0; sent < total; sent += 1024) write_all(1, line + "\n");
        };
        if (get("flood_before_listen") == "1") {
            flood();
        } else {
            std::thread(flood).detach();
        }
    }
    if (!get("stdout_every_ms").empty()) {
        const int ms = std::stoi(get("stdout_every_ms"));
        std::thread([ms] {
            for (long n = 0;; ++n) {
                write_all(1, "tick " + std::to_string(n) + "\n");
                std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            }
        }).detach();
    }
    if (port > 0 && get("listen") != "never") {
        if (!get("listen_after_ms").empty()) {
            std::this_thread::sleep_for(
                std::chrono::milliseconds(std::stoi(get("listen_after_ms"))));
        }
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
            std::perror("fake sidecar: listen");
            return 3;
        }
        for (;;) {
            const int c = ::accept(fd, nullptr, nullptr);
            if (c >= 0) ::close(c);
        }
    }
    for (;;) ::pause();
}
