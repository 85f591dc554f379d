#include "platform/confine.h"

#include <fcntl.h>
#include <linux/seccomp.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "platform/env.h"
#include "platform/proc.h"
#include "platform/syscall_table.h"

namespace kestrova::platform::confine {
namespace {

// The common variables, by exact name: the locale ones are LANG, LANGUAGE and the C library's
// categories. Any other name that begins with LC_ is no locale's and may hold anything.
constexpr std::string_view kKept[] = {"PATH",
                                      "HOME",
                                      "TZ",
                                      "LANG",
                                      "LANGUAGE",
                                      "LC_ALL",
                                      "LC_CTYPE",
                                      "LC_COLLATE",
                                      "LC_MESSAGES",
                                      "LC_MONETARY",
                                      "LC_NUMERIC",
                                      "LC_TIME",
                                      "LC_ADDRESS",
                                      "LC_IDENTIFICATION",
                                      "LC_MEASUREMENT",
                                      "LC_NAME",
                                      "LC_PAPER",
                                      "LC_TELEPHONE"};

struct Built {
    std::vector<sock_filter> code;
    sock_fprog prog{};
    int error = 0;
};

scmp_filter_ctx new_context(std::uint32_t native) {
    scmp_filter_ctx ctx = ::seccomp_init(SCMP_ACT_ERRNO(ENOSYS));
    if (ctx == nullptr) return nullptr;
    // A binary tree of the calls instead of a list: some three hundred are allowed.
    if (::seccomp_attr_set(ctx, SCMP_FLTATR_CTL_OPTIMIZE, 2) != 0 ||
        (native != SCMP_ARCH_NATIVE && ::seccomp_arch_add(ctx, native) != 0) ||
        (native != SCMP_ARCH_NATIVE && ::seccomp_arch_remove(ctx, SCMP_ARCH_NATIVE) != 0)) {
        ::seccomp_release(ctx);
        return nullptr;
    }
    return ctx;
}

struct Release {
    scmp_filter_ctx ctx;
    ~Release() {
        if (ctx != nullptr) ::seccomp_release(ctx);
    }
};

// The number of `call` in the native table: by the library's name for it, or, for a call newer
// than the library, by the number every table shares. -1 when neither knows it.
int native_number(std::string_view call) {
    const std::string name(call);
    const int nr = ::seccomp_syscall_resolve_name(name.c_str());
    if (nr != __NR_SCMP_ERROR) return nr;
    return common_number(call);
}

scmp_arg_cmp to_cmp(const ArgTest& t) {
    switch (t.op) {
        case ArgTest::eq:
            return SCMP_CMP(t.arg, SCMP_CMP_EQ, t.value);
        case ArgTest::ne:
            return SCMP_CMP(t.arg, SCMP_CMP_NE, t.value);
        case ArgTest::masked_eq:
            break;
    }
    return SCMP_CMP(t.arg, SCMP_CMP_MASKED_EQ, t.mask, t.value);
}

// The native table: each set of the table as it says; what it does not name gets ENOSYS. The
// rules that hold only inside bubblewrap's view are left out of the other filter, where a
// checked call that so has no rule left is refused whole.
int add_native(scmp_filter_ctx ctx, bool inside_namespaces) {
    for (const CallSet& set : call_sets()) {
        if (set.kind == Kind::checked) continue;
        if (set.kind == Kind::refused && set.refusal == ENOSYS) continue;  // the default
        const std::uint32_t action = set.kind == Kind::refused
                                         ? SCMP_ACT_ERRNO(static_cast<std::uint32_t>(set.refusal))
                                         : SCMP_ACT_ALLOW;
        for (std::string_view call : set.calls) {
            const int nr = native_number(call);
            if (nr == -1) continue;  // in no table of this machine's kind
            if (int rc = ::seccomp_rule_add(ctx, action, nr, 0); rc != 0) return -rc;
        }
    }
    for (const CallSet& set : call_sets()) {
        if (set.kind != Kind::checked || set.refusal == ENOSYS) continue;
        for (std::string_view call : set.calls) {
            bool ruled = false;
            for (const ArgRule& rule : argument_rules())
                ruled =
                    ruled || (rule.call == call && (inside_namespaces || !rule.inside_namespaces));
            const int nr = native_number(call);
            if (ruled || nr == -1) continue;
            if (int rc = ::seccomp_rule_add(
                    ctx, SCMP_ACT_ERRNO(static_cast<std::uint32_t>(set.refusal)), nr, 0);
                rc != 0)
                return -rc;
        }
    }
    for (const ArgRule& rule : argument_rules()) {
        const CallSet* set = set_of(rule.call);
        const int nr = native_number(rule.call);
        if (set == nullptr || nr == -1) continue;
        if (rule.inside_namespaces && !inside_namespaces) continue;
        const std::uint32_t action = rule.allowed
                                         ? SCMP_ACT_ALLOW
                                         : SCMP_ACT_ERRNO(static_cast<std::uint32_t>(set->refusal));
        scmp_arg_cmp cmp[2] = {to_cmp(rule.tests[0]), to_cmp(rule.tests[1])};
        if (int rc = ::seccomp_rule_add_array(ctx, action, nr, rule.count, cmp); rc != 0)
            return -rc;
    }
    return 0;
}

// The 32-bit tables: nothing runs there but the end of a program; the refusals keep their
// errno (a checked call is refused whole), so a socket or IPC call gets "permission denied"
// through every table. A call the library cannot name there gets the default.
int add_compat(scmp_filter_ctx ctx) {
    for (const CallSet& set : call_sets()) {
        if (set.kind != Kind::refused && set.kind != Kind::checked) continue;
        if (set.refusal == ENOSYS) continue;
        for (std::string_view call : set.calls) {
            const int nr = ::seccomp_syscall_resolve_name(std::string(call).c_str());
            if (nr == __NR_SCMP_ERROR) continue;
            if (int rc = ::seccomp_rule_add(
                    ctx, SCMP_ACT_ERRNO(static_cast<std::uint32_t>(set.refusal)), nr, 0);
                rc != 0)
                return -rc;
        }
    }
    for (std::string_view call : compat_allowed()) {
        const int nr = ::seccomp_syscall_resolve_name(std::string(call).c_str());
        if (nr == __NR_SCMP_ERROR) continue;
        if (int rc = ::seccomp_rule_add(ctx, SCMP_ACT_ALLOW, nr, 0); rc != 0) return -rc;
    }
    return 0;
}

int build(Built& out, bool inside_namespaces) {
    Release native{new_context(SCMP_ARCH_NATIVE)};
    if (native.ctx == nullptr) return ENOMEM;
    if (int rc = add_native(native.ctx, inside_namespaces); rc != 0) return rc;
#if defined(__x86_64__)
    const std::vector<std::uint32_t> compat = {SCMP_ARCH_X86, SCMP_ARCH_X32};
#elif defined(__aarch64__)
    const std::vector<std::uint32_t> compat = {SCMP_ARCH_ARM};
#else
    const std::vector<std::uint32_t> compat;
#endif
    // Those are the other entry tables this kernel may run for a 64-bit program of ours. A table
    // the filter does not name would kill the caller instead of refusing the call.
    scmp_filter_ctx ctx = native.ctx;
    if (!compat.empty()) {
        Release others{new_context(compat[0])};
        if (others.ctx == nullptr) return ENOMEM;
        for (std::uint32_t arch : compat) {
            if (int rc = ::seccomp_arch_add(others.ctx, arch); rc != 0 && rc != -EEXIST) return -rc;
        }
        if (int rc = add_compat(others.ctx); rc != 0) return rc;
        // The merge takes both contexts into the first.
        if (int rc = ::seccomp_merge(native.ctx, others.ctx); rc != 0) return -rc;
        others.ctx = nullptr;
    }
    // libseccomp writes the program to a descriptor; a memory file gives it back as bytes.
    proc::UniqueFd fd(static_cast<int>(::syscall(SYS_memfd_create, "call-filter", MFD_CLOEXEC)));
    if (!fd) return errno;
    if (int rc = ::seccomp_export_bpf(ctx, fd.get()); rc != 0) return -rc;
    const off_t size = ::lseek(fd.get(), 0, SEEK_END);
    if (size <= 0 || size % static_cast<off_t>(sizeof(sock_filter)) != 0 ||
        size / static_cast<off_t>(sizeof(sock_filter)) > BPF_MAXINSNS)
        return EINVAL;
    out.code.resize(static_cast<std::size_t>(size) / sizeof(sock_filter));
    if (::pread(fd.get(), out.code.data(), static_cast<std::size_t>(size), 0) != size) return EIO;
    out.prog.len = static_cast<unsigned short>(out.code.size());
    out.prog.filter = out.code.data();
    return 0;
}

}  // namespace

bool kept_variable(std::string_view name, const std::vector<std::string>& own) {
    for (std::string_view kept : kKept)
        if (name == kept) return true;
    for (const std::string& o : own)
        if (name == o) return true;
    return false;
}

std::expected<const sock_fprog*, int> socket_filter(bool inside_namespaces) {
    static Built built[2];
    static std::once_flag once[2];
    const int which = inside_namespaces ? 1 : 0;
    std::call_once(once[which], [which] { built[which].error = build(built[which], which == 1); });
    if (built[which].error != 0) return std::unexpected(built[which].error);
    return &built[which].prog;
}

namespace {

std::atomic<bool> g_without_namespaces{false};

// Whether bubblewrap at `bwrap` makes here the box's namespaces and view, with a writable grant
// by handle: it runs `true` so.
bool makes_namespaces(const std::string& bwrap) {
    std::error_code ec;
    std::filesystem::path temp = std::filesystem::temp_directory_path(ec);
    if (ec) temp = "/tmp";
    proc::UniqueFd grant(::open(temp.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    const auto path = os::get("PATH").value_or(std::string(proc::kDefaultPath));
    const auto truth = proc::find_program("true", path, "/");
    if (!grant || !truth) return false;
    proc::Command probe(bwrap);
    // The grant comes as the standard input: a spawn passes no other descriptor.
    probe
        .args({"--unshare-all", "--unshare-user", "--die-with-parent", "--new-session",
               "--as-pid-1", "--cap-drop", "ALL", "--ro-bind", "/", "/", "--proc", "/proc", "--dev",
               "/dev", "--bind-fd", "0", temp.string(), "--", *truth})
        .env_clear()
        .set_stdin(proc::Stdio::from_fd(grant.get()))
        .set_stdout(proc::Stdio::null())
        .set_stderr(proc::Stdio::null());
    auto child = proc::spawn(probe);
    if (!child) return false;
    auto status = child->wait_for(std::chrono::seconds(20));
    if (!status || !*status) return false;
    auto ended = child->wait();
    return ended && ended->code == 0;
}

}  // namespace

const std::string* namespace_launcher() {
    static std::optional<std::string> found;
    static std::once_flag once;
    if (g_without_namespaces.load()) return nullptr;
    std::call_once(once, [] {
        const auto path = os::get("PATH").value_or(std::string(proc::kDefaultPath));
        auto bwrap = proc::find_program("bwrap", path, "/");
        if (bwrap && makes_namespaces(*bwrap)) found = std::move(*bwrap);
    });
    return found ? &*found : nullptr;
}

bool set_without_namespaces(bool on) {
    return g_without_namespaces.exchange(on);
}

}  // namespace kestrova::platform::confine
