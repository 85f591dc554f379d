// A test program that tries to reach the outside the ways a hostile program would, and prints
// the errno each attempt got (0 when it succeeded), one "name errno" line each:
//   confine_probe sockets          every entry that makes a socket
//   confine_probe abstract NAME    connect to the abstract unix socket NAME
//   confine_probe tcp PORT         connect to 127.0.0.1:PORT
//   confine_probe kill PID         SIGKILL to PID

#include <linux/io_uring.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void report(const char* name, long result) {
    std::printf("%s %d\n", name, result < 0 ? errno : 0);
}

#if defined(__x86_64__)
// A call through the 32-bit entry table, as a 32-bit program makes it; the result is the
// kernel's (a negative errno on failure).
long int80(long nr, long a, long b, long c) {
    long r;
    asm volatile("int $0x80"
                 : "=a"(r)
                 : "a"(nr), "b"(a), "c"(b), "d"(c)
                 : "memory", "r8", "r9", "r10", "r11");
    return r;
}

void report_raw(const char* name, long r) {
    std::printf("%s %ld\n", name, r < 0 && r > -4096 ? -r : 0);
}
#endif

void sockets() {
    int sv[2];
    report("unix", ::socket(AF_UNIX, SOCK_STREAM, 0));
    report("inet", ::socket(AF_INET, SOCK_STREAM, 0));
    report("inet6", ::socket(AF_INET6, SOCK_DGRAM, 0));
    report("netlink", ::socket(AF_NETLINK, SOCK_RAW, 0));
    report("socketpair_stream", ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv));
    report("socketpair_dgram", ::socketpair(AF_UNIX, SOCK_DGRAM, 0, sv));
    report("socketpair_inet", ::socketpair(AF_INET, SOCK_STREAM, 0, sv));
    io_uring_params params;
    std::memset(&params, 0, sizeof params);
    report("io_uring", ::syscall(SYS_io_uring_setup, 1, &params));
#if defined(__x86_64__)
    // The i386 table: socket (359) and the socketcall multiplexer (102) with SYS_SOCKET, its
    // arguments in memory a 32-bit pointer reaches.
    report_raw("i386_socket", int80(359, AF_UNIX, SOCK_STREAM, 0));
    void* low = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    if (low != MAP_FAILED) {
        auto* args = static_cast<unsigned*>(low);
        args[0] = AF_UNIX;
        args[1] = SOCK_STREAM;
        args[2] = 0;
        report_raw("i386_socketcall",
                   int80(102, 1 /* SYS_SOCKET */,
                         static_cast<long>(reinterpret_cast<unsigned long>(low)), 0));
    }
    // The x32 table: the same socket entry with the x32 bit set.
    report("x32_socket", ::syscall(0x40000000L | SYS_socket, AF_UNIX, SOCK_STREAM, 0));
#endif
}

void abstract(const char* name) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) return report("abstract", -1);
    sockaddr_un addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    const std::size_t n = std::min(std::strlen(name), sizeof addr.sun_path - 1);
    std::memcpy(addr.sun_path + 1, name, n);
    report("abstract", ::connect(fd, reinterpret_cast<sockaddr*>(&addr),
                                 static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n)));
}

void tcp(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return report("tcp", -1);
    sockaddr_in addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    report("tcp", ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
}

}  // namespace

int main(int argc, char** argv) {
    const std::string what = argc > 1 ? argv[1] : "";
    if (what == "sockets") {
        sockets();
    } else if (what == "abstract" && argc > 2) {
        abstract(argv[2]);
    } else if (what == "tcp" && argc > 2) {
        tcp(std::atoi(argv[2]));
    } else if (what == "kill" && argc > 2) {
        report("kill", ::kill(static_cast<pid_t>(std::atol(argv[2])), SIGKILL));
    } else {
        std::fprintf(stderr, "usage: confine_probe sockets|abstract NAME|tcp PORT|kill PID\n");
        return 2;
    }
    return 0;
}
