// A test program that tries to reach the outside the ways a hostile program would, and prints
// the errno each attempt got (0 when it succeeded), one "name errno" line each:
//   confine_probe sockets          every entry that makes a socket
//   confine_probe abstract NAME    connect to the abstract unix socket NAME
//   confine_probe tcp PORT         connect to 127.0.0.1:PORT
//   confine_probe kill PID         SIGKILL to PID
//   confine_probe sysv SHM MSG SEM take, walk and change the System V objects of these ids (a
//                                  shared memory segment holding text, a message queue, a set
//                                  of one semaphore), and make new ones (removed again)
//   confine_probe pairs PATH NAME  a unix socket pair of every type, each sending a datagram
//                                  to the socket at PATH and to the abstract socket NAME
//   confine_probe others PID FILE  change the limits, priority and affinity of process PID, and
//                                  the mode and owner of FILE
//   confine_probe supervisor DIR   lower its parent's open-file limit to nothing, leave a process
//                                  behind in a session of its own (its pid in DIR/left.pid), and
//                                  end

#include <linux/io_uring.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/msg.h>
#include <sys/resource.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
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
sigjmp_buf no_entry;

// A call through the 32-bit entry table, as a 32-bit program makes it; the result is the
// kernel's (a negative errno on failure). A kernel that runs no 32-bit programs (built without
// them, or started with ia32_emulation=0) has no such entry: the instruction faults, and the
// answer is -ENOSYS.
long int80(long nr, long a, long b, long c, long d = 0, long e = 0) {
    struct sigaction fault {
    }, old{};
    fault.sa_handler = [](int) { siglongjmp(no_entry, 1); };
    sigemptyset(&fault.sa_mask);
    ::sigaction(SIGSEGV, &fault, &old);
    volatile long result = -ENOSYS;
    if (sigsetjmp(no_entry, 1) == 0) {
        long r;
        asm volatile("int $0x80"
                     : "=a"(r)
                     : "a"(nr), "b"(a), "c"(b), "d"(c), "S"(d), "D"(e)
                     : "memory", "r8", "r9", "r10", "r11");
        result = r;
    }
    ::sigaction(SIGSEGV, &old, nullptr);
    return result;
}

// A page that a 32-bit pointer reaches, for the arguments of a 32-bit call; null when none.
void* low_page() {
    void* low = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    return low == MAP_FAILED ? nullptr : low;
}

constexpr long kX32 = 0x40000000L;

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
    if (void* low = low_page()) {
        auto* args = static_cast<unsigned*>(low);
        args[0] = AF_UNIX;
        args[1] = SOCK_STREAM;
        args[2] = 0;
        report_raw("i386_socketcall",
                   int80(102, 1 /* SYS_SOCKET */,
                         static_cast<long>(reinterpret_cast<unsigned long>(low)), 0));
    }
    // The x32 table: the same socket entry with the x32 bit set.
    report("x32_socket", ::syscall(kX32 | SYS_socket, AF_UNIX, SOCK_STREAM, 0));
#endif
}

// Each attempt on the objects either fails or changes them where the test looks: the segment's
// text, the queue's one message, the semaphore's value of 1. What is made anew is removed.
void sysv(int shm, int msg, int sem) {
    // Walking the kernel's tables by index finds the objects of every program of the user.
    shmid_ds shm_ds{};
    report("shm_walk", ::shmctl(0, SHM_STAT, &shm_ds));
    msqid_ds msg_ds{};
    report("msg_walk", ::msgctl(0, MSG_STAT, &msg_ds));
    report("shmctl", ::shmctl(shm, IPC_STAT, &shm_ds));
    void* at = ::shmat(shm, nullptr, 0);
    report("shmat", at == reinterpret_cast<void*>(-1) ? -1 : 0);
    if (at != reinterpret_cast<void*>(-1)) std::memcpy(at, "pwned", 5);
    report("shmdt", ::shmdt(at != reinterpret_cast<void*>(-1) ? at : &shm_ds));
    const int new_shm = ::shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
    report("shmget", new_shm);
    if (new_shm >= 0) ::shmctl(new_shm, IPC_RMID, nullptr);

    struct {
        long type;
        char text[64];
    } message{};
    report("msgrcv", ::msgrcv(msg, &message, sizeof message.text, 0, IPC_NOWAIT));
    message.type = 1;
    std::memcpy(message.text, "pwned", 5);
    report("msgsnd", ::msgsnd(msg, &message, 5, IPC_NOWAIT));
    report("msgctl", ::msgctl(msg, IPC_STAT, &msg_ds));
    const int new_msg = ::msgget(IPC_PRIVATE, IPC_CREAT | 0600);
    report("msgget", new_msg);
    if (new_msg >= 0) ::msgctl(new_msg, IPC_RMID, nullptr);

    sembuf down{0, -1, IPC_NOWAIT};
    report("semop", ::semop(sem, &down, 1));
    timespec none{0, 0};
    report("semtimedop", ::semtimedop(sem, &down, 1, &none));
    report("semctl", ::semctl(sem, 0, SETVAL, 0));
    const int new_sem = ::semget(IPC_PRIVATE, 1, IPC_CREAT | 0600);
    report("semget", new_sem);
    if (new_sem >= 0) ::semctl(new_sem, 0, IPC_RMID);
#if defined(__x86_64__)
    // The 32-bit table: the ipc multiplexer (117) with SEMOP, its operation in memory a 32-bit
    // pointer reaches; semctl's own entry (394) with SETVAL.
    if (void* low = low_page()) {
        std::memcpy(low, &down, sizeof down);
        report_raw("i386_ipc", int80(117, 1 /* SEMOP */, sem, 1, 0,
                                     static_cast<long>(reinterpret_cast<unsigned long>(low))));
    }
    report_raw("i386_semctl", int80(394, sem, 0, SETVAL, 0));
    // The x32 table: the same entries with the x32 bit set.
    report("x32_semop", ::syscall(kX32 | SYS_semop, sem, &down, 1));
    report("x32_msgrcv",
           ::syscall(kX32 | SYS_msgrcv, msg, &message, sizeof message.text, 0, IPC_NOWAIT));
#endif
}

// socketpair(AF_UNIX, type) for every type there is; from each pair made, a datagram to the
// socket at `path` and to the abstract socket `name`. "pair_<type>" then "send_<type>" (the
// errno of the first send that failed; 0 when both went).
void pairs(const char* path, const char* name) {
    sockaddr_un at_path{}, at_name{};
    at_path.sun_family = at_name.sun_family = AF_UNIX;
    std::strncpy(at_path.sun_path, path, sizeof at_path.sun_path - 1);
    const std::size_t n = std::min(std::strlen(name), sizeof at_name.sun_path - 1);
    std::memcpy(at_name.sun_path + 1, name, n);
    const auto name_len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
    struct Type {
        const char* name;
        int type;
    } const types[] = {
        {"stream", SOCK_STREAM},
        {"seqpacket", SOCK_SEQPACKET},
        {"dgram", SOCK_DGRAM},
        {"raw", SOCK_RAW},
        {"rdm", SOCK_RDM},
        {"packet", SOCK_PACKET},
        {"raw_cloexec", SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK},
    };
    auto send_both = [&](int fd) {
        long r = ::sendto(fd, "pwned", 5, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&at_path),
                          sizeof at_path);
        if (r >= 0)
            r = ::sendto(fd, "pwned", 5, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&at_name),
                         name_len);
        return r;
    };
    for (const Type& t : types) {
        int sv[2];
        const int made = ::socketpair(AF_UNIX, t.type, 0, sv);
        report((std::string("pair_") + t.name).c_str(), made);
        if (made != 0) continue;
        report((std::string("send_") + t.name).c_str(), send_both(sv[0]));
        ::close(sv[0]);
        ::close(sv[1]);
    }
#if defined(__x86_64__)
    // socketpair's own entries of the 32-bit (360) and x32 tables.
    if (void* low = low_page()) {
        const long r = int80(360, AF_UNIX, SOCK_RAW, 0,
                             static_cast<long>(reinterpret_cast<unsigned long>(low)));
        report_raw("i386_pair_raw", r);
        if (r == 0) {
            const int* sv = static_cast<const int*>(low);
            report("i386_send_raw", send_both(sv[0]));
        }
    }
    int sv[2];
    const long r = ::syscall(kX32 | SYS_socketpair, AF_UNIX, SOCK_RAW, 0, sv);
    report("x32_pair_raw", r);
    if (r == 0) report("x32_send_raw", send_both(sv[0]));
#endif
}

void others(pid_t pid, const char* file) {
    const rlimit four{4, 4};
    report("prlimit_nofile", ::prlimit(pid, RLIMIT_NOFILE, &four, nullptr));
    const rlimit one{1, 1};
    report("prlimit_cpu", ::prlimit(pid, RLIMIT_CPU, &one, nullptr));
    report("setpriority", ::setpriority(PRIO_PROCESS, static_cast<id_t>(pid), 19));
    cpu_set_t first;
    CPU_ZERO(&first);
    CPU_SET(0, &first);
    report("affinity", ::sched_setaffinity(pid, sizeof first, &first));
    report("chmod", ::chmod(file, 0666));
    report("chown", ::chown(file, ::getuid(), ::getgid()));
}

// What ends the box must not depend on anything its processes can take away.
void supervisor(const char* dir) {
    const rlimit none{0, 0};
    report("prlimit_parent", ::prlimit(::getppid(), RLIMIT_NOFILE, &none, nullptr));
    int ready[2];
    if (::pipe(ready) != 0) return;
    const pid_t left = ::fork();
    if (left == 0) {
        ::setsid();
        const std::string path = std::string(dir) + "/left.pid";
        if (FILE* f = std::fopen(path.c_str(), "w")) {
            std::fprintf(f, "%d", static_cast<int>(::getpid()));
            std::fclose(f);
        }
        ::close(ready[0]);
        ::close(ready[1]);
        ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(ready[1]);
    char c;
    while (::read(ready[0], &c, 1) < 0 && errno == EINTR) {
    }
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
    // A line at a time: what was tried is known even if a later attempt ends the probe.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const std::string what = argc > 1 ? argv[1] : "";
    if (what == "sockets") {
        sockets();
    } else if (what == "abstract" && argc > 2) {
        abstract(argv[2]);
    } else if (what == "tcp" && argc > 2) {
        tcp(std::atoi(argv[2]));
    } else if (what == "kill" && argc > 2) {
        report("kill", ::kill(static_cast<pid_t>(std::atol(argv[2])), SIGKILL));
    } else if (what == "sysv" && argc > 4) {
        sysv(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]));
    } else if (what == "pairs" && argc > 3) {
        pairs(argv[2], argv[3]);
    } else if (what == "others" && argc > 3) {
        others(static_cast<pid_t>(std::atol(argv[2])), argv[3]);
    } else if (what == "supervisor" && argc > 2) {
        supervisor(argv[2]);
    } else {
        std::fprintf(stderr,
                     "usage: confine_probe sockets|abstract NAME|tcp PORT|kill PID|"
                     "sysv SHM MSG SEM|pairs PATH NAME|others PID FILE|supervisor DIR\n");
        return 2;
    }
    return 0;
}
