#include "platform/landlock.h"

#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace kestrova::platform::landlock {
namespace {

// Rights newer than the system's header, with the kernel's own values.
constexpr std::uint64_t kRefer = 1ULL << 13;     // ABI 2
constexpr std::uint64_t kTruncate = 1ULL << 14;  // ABI 3
// Network rights (ABI 4): handled and never granted, so no TCP port can be bound or reached.
constexpr std::uint64_t kBindTcp = 1ULL << 0;
constexpr std::uint64_t kConnectTcp = 1ULL << 1;
// Scopes (ABI 6): abstract unix sockets and signals reach only processes of the child's own
// domain (it and what it starts), never the user's other processes.
constexpr std::uint64_t kScopeAbstractUnixSocket = 1ULL << 0;
constexpr std::uint64_t kScopeSignal = 1ULL << 1;

constexpr std::uint64_t kExecute = LANDLOCK_ACCESS_FS_EXECUTE;
constexpr std::uint64_t kReadFile = LANDLOCK_ACCESS_FS_READ_FILE;
constexpr std::uint64_t kReadDir = LANDLOCK_ACCESS_FS_READ_DIR;
constexpr std::uint64_t kWriteFile = LANDLOCK_ACCESS_FS_WRITE_FILE;
// Everything that changes what a folder holds. Devices, sockets and pipes are never made.
constexpr std::uint64_t kChangeDir = LANDLOCK_ACCESS_FS_REMOVE_DIR |
                                     LANDLOCK_ACCESS_FS_REMOVE_FILE | LANDLOCK_ACCESS_FS_MAKE_DIR |
                                     LANDLOCK_ACCESS_FS_MAKE_REG | LANDLOCK_ACCESS_FS_MAKE_SYM;
constexpr std::uint64_t kAbi1 = kExecute | kWriteFile | kReadFile | kReadDir | kChangeDir |
                                LANDLOCK_ACCESS_FS_MAKE_CHAR | LANDLOCK_ACCESS_FS_MAKE_SOCK |
                                LANDLOCK_ACCESS_FS_MAKE_FIFO | LANDLOCK_ACCESS_FS_MAKE_BLOCK;

// The rights this ABI version handles. Device ioctls (ABI 5) are left alone: a child can only
// reach the devices it may open anyway.
std::uint64_t handled(int abi) {
    std::uint64_t all = kAbi1;
    if (abi >= 2) all |= kRefer;
    if (abi >= 3) all |= kTruncate;
    return all;
}

// The kernel's rule-set attribute as it grew: one field per ABI step; the size passed tells the
// kernel which of them we know.
struct RulesetAttr {
    std::uint64_t handled_access_fs;
    std::uint64_t handled_access_net;  // ABI 4
    std::uint64_t scoped;              // ABI 6
};

struct PathBeneath {
    std::uint64_t allowed_access;
    std::int32_t parent_fd;
} __attribute__((packed));

}  // namespace

int abi_version() {
    long v = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    return v > 0 ? static_cast<int>(v) : 0;
}

std::expected<Ruleset, int> Ruleset::create() {
    const int abi = abi_version();
    if (abi <= 0) return std::unexpected(EOPNOTSUPP);
    RulesetAttr attr{handled(abi), 0, 0};
    std::size_t size = offsetof(RulesetAttr, handled_access_net);
    if (abi >= 4) {
        attr.handled_access_net = kBindTcp | kConnectTcp;
        size = offsetof(RulesetAttr, scoped);
    }
    if (abi >= 6) {
        attr.scoped = kScopeAbstractUnixSocket | kScopeSignal;
        size = sizeof attr;
    }
    long fd = ::syscall(SYS_landlock_create_ruleset, &attr, size, 0U);
    if (fd < 0) return std::unexpected(errno);
    return Ruleset(proc::UniqueFd(static_cast<int>(fd)), abi);
}

std::expected<void, int> Ruleset::allow(int fd, unsigned access) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(errno);
    const bool dir = S_ISDIR(st.st_mode);
    std::uint64_t rights = 0;
    if (access & Read) rights |= kReadFile | (dir ? kReadDir : 0);
    if (access & Execute) rights |= kExecute;
    if (access & Write) rights |= kWriteFile | kTruncate | (dir ? kChangeDir | kRefer : 0);
    rights &= handled(abi_);
    if (rights == 0) return {};
    PathBeneath rule{rights, fd};
    if (::syscall(SYS_landlock_add_rule, fd_.get(), LANDLOCK_RULE_PATH_BENEATH, &rule, 0U) != 0)
        return std::unexpected(errno);
    return {};
}

std::expected<void, int> Ruleset::allow_path(const std::filesystem::path& path, unsigned access) {
    proc::UniqueFd fd(::open(path.c_str(), O_PATH | O_CLOEXEC));
    if (!fd) return std::unexpected(errno);
    return allow(fd.get(), access);
}

}  // namespace kestrova::platform::landlock
