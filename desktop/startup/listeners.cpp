#include "desktop/startup/listeners.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <string>

#include "platform/os.h"

namespace kestrova::desktop {
namespace {

constexpr std::string_view kListenState = "0A";
constexpr int kTcpListen = 10;  // the kernel's number for the listening state ("0A" above)

// The whole string must be hex digits: "1F90" gives 8080, while an empty string, a trailing
// character or a value beyond 32 bits fails.
bool parse_hex32(std::string_view s, uint32_t& out) {
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out, 16);
    return ec == std::errc() && p == s.data() + s.size();
}

// The table prints each 32-bit word of the address as the number the machine holds in memory, so
// comparing against in-memory network-order words works on either byte order.
bool loopback_v4_word(uint32_t w) {
    return w == 0 || w == htonl(INADDR_LOOPBACK);
}

bool loopback_v6_words(const uint32_t (&w)[4]) {
    if (w[0] != 0 || w[1] != 0) return false;
    if (w[2] == 0 && w[3] == 0) return true;  // "::", dual-stack
    // An IPv4 address mapped into IPv6 has 0xffff in its third word and the IPv4 address in its
    // fourth.
    return w[2] == htonl(0xffff) && w[3] == htonl(INADDR_LOOPBACK);
}

bool reaches_loopback_v4(std::string_view hex) {
    uint32_t w = 0;
    if (hex.size() != 8 || !parse_hex32(hex, w)) return false;
    return loopback_v4_word(w);
}

bool reaches_loopback_v6(std::string_view hex) {
    if (hex.size() != 32) return false;
    uint32_t w[4];
    for (int i = 0; i < 4; ++i) {
        if (!parse_hex32(hex.substr(static_cast<size_t>(i) * 8, 8), w[i])) return false;
    }
    return loopback_v6_words(w);
}

// The returned views point into the caller's text and must not outlive it. Runs of blanks count as
// one separator, so padded columns keep their index.
std::vector<std::string_view> fields(std::string_view line) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        const size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
        // Blanks at the end of a line leave i equal to start, and no empty field is added.
        if (i > start) out.push_back(line.substr(start, i - start));
    }
    return out;
}

}  // namespace

std::vector<Listener> parse_table(std::string_view text, bool v6, uint16_t port) {
    std::vector<Listener> out;
    // From here on pos stands on the newline before the row to be read, so a text without any
    // newline yields nothing.
    size_t pos = text.find('\n');  // the first line is the header
    while (pos != std::string_view::npos && pos < text.size()) {
        const size_t end = text.find('\n', pos + 1);
        const std::string_view line =
            text.substr(pos + 1, (end == std::string_view::npos ? text.size() : end) - pos - 1);
        // Advanced before the checks below, since each of them may skip the row with continue and
        // the loop would otherwise stay on it.
        pos = end;
        const auto f = fields(line);
        // Field 9 is the highest one read, hence at least ten. The fields used are 1 for the local
        // address and port, 3 for the state, 7 for the uid and 9 for the inode.
        if (f.size() < 10 || f[3] != kListenState) continue;
        const size_t colon = f[1].rfind(':');
        if (colon == std::string_view::npos) continue;
        uint32_t p = 0;
        // The port is printed as a plain hex number, so it needs no byte swap: "0100007F:1F90" is
        // port 8080. It is compared at 32 bits, so a larger value cannot match by being cut down.
        if (!parse_hex32(f[1].substr(colon + 1), p) || p != port) continue;
        const std::string_view addr = f[1].substr(0, colon);
        if (!(v6 ? reaches_loopback_v6(addr) : reaches_loopback_v4(addr))) continue;
        Listener l;
        unsigned long long uid = 0, inode = 0;
        if (std::from_chars(f[7].data(), f[7].data() + f[7].size(), uid).ec != std::errc() ||
            std::from_chars(f[9].data(), f[9].data() + f[9].size(), inode).ec != std::errc()) {
            continue;
        }
        l.uid = static_cast<uid_t>(uid);
        l.inode = static_cast<ino_t>(inode);
        out.push_back(l);
    }
    return out;
}

std::vector<Listener> loopback_listeners(uint16_t port) {
    std::vector<Listener> out;
    // A table that cannot be read adds nothing, so an empty result does not tell "no listener"
    // from "could not look".
    if (auto t = platform::os::read_all("/proc/net/tcp")) out = parse_table(*t, false, port);
    if (auto t = platform::os::read_all("/proc/net/tcp6")) {
        for (const auto& l : parse_table(*t, true, port)) out.push_back(l);
    }
    return out;
}

namespace {

// One family's listening TCP sockets on `port` from a socket-diagnostics dump into `out`; false
// when the dump could not be had whole.
bool diag_listeners(int family, uint16_t port, std::vector<Listener>& out) {
    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return false;
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } msg{};
    msg.header.nlmsg_len = sizeof msg;
    msg.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    msg.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    msg.header.nlmsg_seq = 1;
    msg.request.sdiag_family = static_cast<uint8_t>(family);
    msg.request.sdiag_protocol = IPPROTO_TCP;
    // The states are a bit mask: 1 << 10 selects listening sockets alone.
    msg.request.idiag_states = 1U << kTcpListen;
    // The kernel skips listeners on other ports; the port is checked again below all the same.
    msg.request.id.idiag_sport = htons(port);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
        static_cast<ssize_t>(sizeof msg)) {
        ::close(fd);
        return false;
    }
    // Aligned because the received bytes are read in place as nlmsghdr records.
    alignas(nlmsghdr) std::array<char, 32768> buf;
    bool whole = false;
    // A dump may arrive in several datagrams, each with several messages. Only NLMSG_DONE marks it
    // whole; a failed receive, an error message or one too short for inet_diag_msg ends the loop
    // with whole still false.
    for (bool more = true; more;) {
        ssize_t n;
        do {
            n = ::recv(fd, buf.data(), buf.size(), 0);
        } while (n < 0 && errno == EINTR);
        if (n <= 0) break;
        int left = static_cast<int>(n);
        for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, left);
             h = NLMSG_NEXT(h, left)) {
            if (h->nlmsg_type == NLMSG_DONE) {
                whole = true;
                more = false;
                break;
            }
            if (h->nlmsg_type == NLMSG_ERROR ||
                h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
                more = false;
                break;
            }
            const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
            // Unlike in the text tables, the port here is in network byte order.
            if (m->idiag_state != kTcpListen || ntohs(m->id.idiag_sport) != port) continue;
            // The addresses are the words as the kernel keeps them, as in the text tables.
            const uint32_t(&src)[4] = m->id.idiag_src;
            // An IPv4 address occupies only the first of the four words.
            if (!(family == AF_INET6 ? loopback_v6_words(src) : loopback_v4_word(src[0]))) continue;
            out.push_back(
                Listener{static_cast<uid_t>(m->idiag_uid), static_cast<ino_t>(m->idiag_inode)});
        }
    }
    ::close(fd);
    return whole;
}

}  // namespace

std::optional<std::vector<Listener>> loopback_listeners_by_diag(uint16_t port) {
    std::vector<Listener> out;
    if (!diag_listeners(AF_INET, port, out)) return std::nullopt;
    // Kept apart from out, because a dump that breaks off may already have added some rows, and
    // those must not mix with the IPv4 result.
    std::vector<Listener> v6;
    if (diag_listeners(AF_INET6, port, v6)) {
        out.insert(out.end(), v6.begin(), v6.end());
    } else if (::access("/proc/net/tcp6", F_OK) == 0) {
        // Only a machine without IPv6 may go without its listeners.
        return std::nullopt;
    }
    return out;
}

std::vector<Listener> loopback_listeners_quick(uint16_t port) {
    // An empty list is still an answer; only nullopt leads to the slower text tables.
    if (auto asked = loopback_listeners_by_diag(port)) return std::move(*asked);
    return loopback_listeners(port);
}

// Compares the text of each descriptor link, such as "socket:[12345]" for inode 12345. False also
// covers a process that has ended or whose descriptors may not be read.
bool process_holds_socket(pid_t pid, ino_t inode) {
    const std::string want = "socket:[" + std::to_string(inode) + "]";
    std::error_code ec;
    std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec);
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        std::error_code lec;
        if (std::filesystem::read_symlink(it->path(), lec).native() == want) return true;
    }
    return false;
}

std::vector<ino_t> socket_inodes(pid_t pid) {
    constexpr std::string_view kPrefix = "socket:[";
    std::vector<ino_t> out;
    std::error_code ec;
    std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec);
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        std::error_code lec;
        // A descriptor closed during the walk makes read_symlink fail with an empty path, which
        // the prefix test then drops.
        const std::string link = std::filesystem::read_symlink(it->path(), lec).native();
        if (!link.starts_with(kPrefix) || !link.ends_with(']')) continue;
        unsigned long long inode = 0;
        const char* first = link.data() + kPrefix.size();
        // Stands on the closing bracket, so for "socket:[12345]" the range is "12345", and parsing
        // has to reach the bracket for the inode to count.
        const char* last = link.data() + link.size() - 1;
        if (std::from_chars(first, last, inode).ptr == last)
            out.push_back(static_cast<ino_t>(inode));
    }
    return out;
}

bool connect_once(uint16_t port, std::chrono::milliseconds timeout) {
    // Non-blocking, so that connect returns at once and the poll below does the waiting; a
    // blocking connect would ignore the timeout.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (!ok && errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        int r;
        do {
            r = ::poll(&p, 1, static_cast<int>(timeout.count()));
        } while (r < 0 && errno == EINTR);
        if (r == 1) {
            int err = 0;
            socklen_t len = sizeof err;
            // Poll also wakes when the connection is refused, so readiness alone proves nothing;
            // SO_ERROR holds the outcome, and 0 means connected.
            ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
        }
    }
    ::close(fd);
    return ok;
}

}  // namespace kestrova::desktop
