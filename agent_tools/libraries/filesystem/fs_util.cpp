#include "agent_tools/libraries/filesystem/fs_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <unordered_map>

#include <fmt/format.h>

#include "platform/os/os.h"

namespace kestrova_agent_tools::libraries::filesystem::util {

namespace fs = std::filesystem;

namespace {

struct LockTable {
    std::mutex mutex;
    std::unordered_map<std::string, std::weak_ptr<std::mutex>> entries;
};

LockTable& table() {
    static LockTable t;
    return t;
}

}  // namespace

FileLock::FileLock(const fs::path& real_path) : key_(real_path.lexically_normal().native()) {
    {
        std::lock_guard guard(table().mutex);
        auto& slot = table().entries[key_];
        mutex_ = slot.lock();
        if (!mutex_) {
            mutex_ = std::make_shared<std::mutex>();
            slot = mutex_;
        }
    }
    mutex_->lock();
}

FileLock::~FileLock() {
    mutex_->unlock();
    std::lock_guard guard(table().mutex);
    // Drop the table's entry once nobody else holds or waits for this file.
    if (mutex_.use_count() == 1) table().entries.erase(key_);
    mutex_.reset();
}

std::string io_text(int err) {
    return kestrova_platform::os::error_text(err);
}

std::string io_text(const std::error_code& ec) {
    if (ec.category() == std::generic_category() || ec.category() == std::system_category()) {
        return io_text(ec.value());
    }
    return ec.message();
}

bool exists_follow(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0;
}

bool exists_nofollow(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

bool is_dir_follow(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::error_code create_dir_all(const fs::path& p) {
    std::error_code ec;
    fs::create_directories(p, ec);
    return ec;
}

std::error_code remove_tree(const fs::path& p) {
    std::error_code ec;
    fs::remove_all(p, ec);
    return ec;
}

fs::path sibling_temp_name(const fs::path& p, std::string_view tag) {
    static std::atomic<uint64_t> counter{0};
    fs::path parent = p.parent_path();
    for (;;) {
        std::string name = fmt::format(".{}.kestrova-{}-{}-{}", p.filename().native(), tag,
                                       ::getpid(), counter.fetch_add(1));
        fs::path candidate = parent / name;
        if (!exists_nofollow(candidate)) return candidate;
    }
}

int write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return 0;
}

}  // namespace kestrova_agent_tools::libraries::filesystem::util

namespace kestrova_agent_tools::libraries::filesystem::util {

namespace {
bool lstat_is_dir(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
}  // namespace

std::error_code replace_with(const fs::path& fresh, const fs::path& target) {
    std::error_code ec;
    if (!lstat_is_dir(fresh) && !lstat_is_dir(target)) {
        if (::rename(fresh.c_str(), target.c_str()) != 0) ec.assign(errno, std::generic_category());
        return ec;
    }
    fs::path aside = sibling_temp_name(target, "replaced");
    if (::rename(target.c_str(), aside.c_str()) != 0) {
        ec.assign(errno, std::generic_category());
        return ec;
    }
    if (::rename(fresh.c_str(), target.c_str()) != 0) {
        ec.assign(errno, std::generic_category());
        ::rename(aside.c_str(), target.c_str());
        return ec;
    }
    remove_tree(aside);
    return ec;
}

bool contains(const fs::path& outer, const fs::path& inner) {
    auto o = outer.lexically_normal();
    auto i = inner.lexically_normal();
    auto oi = o.begin();
    auto ii = i.begin();
    for (; oi != o.end(); ++oi, ++ii) {
        if (oi->empty()) break;  // trailing separator
        if (ii == i.end() || *oi != *ii) return false;
    }
    return true;
}

}  // namespace kestrova_agent_tools::libraries::filesystem::util

#include "platform/text/text.h"

namespace kestrova_agent_tools::libraries::filesystem::util {

std::optional<std::string> strip_base(const fs::path& path, const fs::path& base) {
    auto pi = path.begin();
    for (auto bi = base.begin(); bi != base.end(); ++bi) {
        if (bi->empty() || *bi == ".") continue;
        while (pi != path.end() && (pi->empty() || *pi == ".")) ++pi;
        if (pi == path.end() || *pi != *bi) return std::nullopt;
        ++pi;
    }
    std::string out;
    for (; pi != path.end(); ++pi) {
        if (pi->empty() || *pi == ".") continue;
        if (!out.empty()) out += '/';
        out += kestrova_platform::text::lossy(pi->native());
    }
    return out;
}

std::optional<uint64_t> entry_size(const fs::path& p, bool follow) {
    struct stat st {};
    int rc = follow ? ::stat(p.c_str(), &st) : ::lstat(p.c_str(), &st);
    if (rc != 0) return std::nullopt;
    return static_cast<uint64_t>(st.st_size);
}

}  // namespace kestrova_agent_tools::libraries::filesystem::util

namespace kestrova_agent_tools::libraries::filesystem::util {

core::error::ToolResult<executor::context::CheckedPath> check_dir(
    const executor::context::ExecutionContext& ctx, std::string_view path) {
    using core::error::ToolError;
    auto checked = ctx.check_path(path);
    if (!checked) return std::unexpected(checked.error());
    const std::string shown = executor::context::display(checked->path);
    struct stat st {};
    if (::stat(checked->real.c_str(), &st) != 0) {
        return std::unexpected(ToolError::NotFound("Path not found: " + shown));
    }
    if (!S_ISDIR(st.st_mode)) {
        return std::unexpected(ToolError::InvalidArgument("Not a directory: " + shown));
    }
    return checked;
}

}  // namespace kestrova_agent_tools::libraries::filesystem::util
