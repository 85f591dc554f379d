// Writing tools under injected failures: an unwritable folder, a full file
// system (a file-size limit), a copy that meets an entry it cannot copy. The
// old target must survive each.
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "agent_tools/executor/dispatcher.h"
#include "agent_tools/test_support.h"

namespace kestrova_agent_tools::libraries::filesystem {
namespace {

namespace fs = std::filesystem;
using executor::dispatcher::ToolExecutor;
using Json = nlohmann::json;
using testing::read_all;
using testing::TempDir;
using testing::tree_fingerprint;
using testing::write_file;

// Makes a folder refuse new, removed and renamed entries. Root ignores mode
// bits, so for root the folder is marked immutable instead.
bool set_unwritable(const fs::path& dir, bool on) {
    if (::geteuid() != 0) {
        return ::chmod(dir.c_str(), on ? 0555 : 0755) == 0;
    }
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return ok;
}

// Keeps a folder unwritable for one scope.
class Unwritable {
  public:
    explicit Unwritable(fs::path dir) : dir_(std::move(dir)), on_(set_unwritable(dir_, true)) {}
    ~Unwritable() {
        if (on_) set_unwritable(dir_, false);
    }
    bool on() const { return on_; }

  private:
    fs::path dir_;
    bool on_;
};

// Caps the size of files this process writes, as a full disk would.
class FileSizeLimit {
  public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
        rlimit lim = saved_;
        lim.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &lim);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        ::signal(SIGXFSZ, old_handler_);
    }

  private:
    rlimit saved_{};
    sighandler_t old_handler_;
};

class FailureTest : public ::testing::Test {
  protected:
    FailureTest() : exec(executor::context::ExecutionContext(tmp.path()), nullptr) {}
    Json ok(const char* tool, Json params) {
        auto r = exec.execute(tool, std::move(params));
        EXPECT_TRUE(r) << r.error().to_string();
        return r ? *r : Json();
    }
    std::string p(const std::string& rel) const { return (tmp.path() / rel).string(); }
    size_t entries(const fs::path& dir) const {
        return static_cast<size_t>(
            std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
    }
    TempDir tmp;
    ToolExecutor exec;
};

TEST_F(FailureTest, UnwritableDestinationKeepsTheOldTarget) {
    write_file(tmp.path() / "src.txt", "new");
    write_file(tmp.path() / "srcdir/n.txt", "new");
    write_file(tmp.path() / "ro/t.txt", "old");
    write_file(tmp.path() / "ro/srcdir/o.txt", "old");
    const std::string before = tree_fingerprint(tmp.path() / "ro");
    {
        Unwritable guard(tmp.path() / "ro");
        if (!guard.on()) GTEST_SKIP() << "cannot make a folder unwritable here";
        Json copy =
            ok("copy_path",
               {{"sources", {"src.txt"}}, {"destination", "ro/t.txt"}, {"overwrite", true}});
        EXPECT_EQ(copy["copied"], Json::array());
        EXPECT_EQ(copy["failed"][0]["path"], p("src.txt"));
        Json tree =
            ok("copy_path", {{"sources", {"srcdir"}}, {"destination", "ro"}, {"overwrite", true}});
        EXPECT_EQ(tree["failed"].size(), 1u);
        Json move =
            ok("move_path",
               {{"sources", {"src.txt"}}, {"destination", "ro/t.txt"}, {"overwrite", true}});
        EXPECT_EQ(move["failed"][0]["error"].get<std::string>().rfind("rename failed: ", 0), 0u);
        Json move_dir =
            ok("move_path", {{"sources", {"srcdir"}}, {"destination", "ro"}, {"overwrite", true}});
        EXPECT_EQ(move_dir["failed"].size(), 1u);
        auto create = exec.execute("create_file", {{"path", "ro/new.txt"}, {"content", "x"}});
        ASSERT_FALSE(create);
        EXPECT_EQ(create.error().to_string().rfind("IO error: ", 0), 0u);
        EXPECT_EQ(tree_fingerprint(tmp.path() / "ro"), before);
    }
    EXPECT_EQ(read_all(tmp.path() / "src.txt"), "new");
    EXPECT_EQ(read_all(tmp.path() / "srcdir/n.txt"), "new");
}

TEST_F(FailureTest, FailedFinalRenameRestoresTheMovedAsideTarget) {
    // The target's folder is writable, the source's is not: the old target is
    // set aside, the rename of the source fails, and the old target comes back.
    write_file(tmp.path() / "lock/d/n.txt", "new");
    write_file(tmp.path() / "t/d/o.txt", "old");
    const std::string before = tree_fingerprint(tmp.path() / "t");
    Unwritable guard(tmp.path() / "lock");
    if (!guard.on()) GTEST_SKIP() << "cannot make a folder unwritable here";
    Json r = ok("move_path", {{"sources", {"lock/d"}}, {"destination", "t"}, {"overwrite", true}});
    ASSERT_EQ(r["failed"].size(), 1u);
    EXPECT_EQ(r["failed"][0]["error"].get<std::string>().rfind("rename failed: ", 0), 0u);
    EXPECT_EQ(tree_fingerprint(tmp.path() / "t"), before);
    EXPECT_EQ(entries(tmp.path() / "t"), 1u);  // nothing left aside
}

TEST_F(FailureTest, FullDiskDuringCopyKeepsTheOldTarget) {
    write_file(tmp.path() / "big.bin", std::string(1 << 20, 'b'));
    write_file(tmp.path() / "bigdir/small.txt", "s");
    write_file(tmp.path() / "bigdir/big.bin", std::string(1 << 20, 'b'));
    write_file(tmp.path() / "dest/big.bin", "old file");
    write_file(tmp.path() / "dest/bigdir/old.txt", "old tree");
    const std::string before = tree_fingerprint(tmp.path() / "dest");
    Json file, tree;
    {
        FileSizeLimit limit(64 * 1024);
        file = ok("copy_path",
                  {{"sources", {"big.bin"}}, {"destination", "dest"}, {"overwrite", true}});
        tree = ok("copy_path",
                  {{"sources", {"bigdir"}}, {"destination", "dest"}, {"overwrite", true}});
    }
    EXPECT_EQ(file["failed"],
              (Json{{{"path", p("big.bin")}, {"error", "File too large (os error 27)"}}}));
    EXPECT_EQ(tree["failed"],
              (Json{{{"path", p("bigdir")}, {"error", "File too large (os error 27)"}}}));
    EXPECT_EQ(tree_fingerprint(tmp.path() / "dest"), before);
    EXPECT_EQ(entries(tmp.path() / "dest"), 2u);  // no half-made copies beside the targets
}

TEST_F(FailureTest, CopyStoppedByAnEntryItCannotCopyKeepsTheOldTarget) {
    write_file(tmp.path() / "src/a.txt", "a");
    ASSERT_EQ(::mkfifo((tmp.path() / "src/pipe").c_str(), 0644), 0);
    write_file(tmp.path() / "src/z.txt", "z");
    if (::geteuid() != 0) {
        write_file(tmp.path() / "src/locked.txt", "l");
        ::chmod((tmp.path() / "src/locked.txt").c_str(), 0);
    }
    write_file(tmp.path() / "holder/src/old.txt", "old");
    const std::string before = tree_fingerprint(tmp.path() / "holder");
    Json r =
        ok("copy_path", {{"sources", {"src"}}, {"destination", "holder"}, {"overwrite", true}});
    ASSERT_EQ(r["failed"].size(), 1u);
    EXPECT_EQ(r["copied"], Json::array());
    EXPECT_EQ(tree_fingerprint(tmp.path() / "holder"), before);
    EXPECT_EQ(entries(tmp.path() / "holder"), 1u);

    // Without overwrite too, a failed copy leaves nothing behind: not the
    // part copied before the failure, nor a temporary name beside it.
    const size_t before_fresh = entries(tmp.path());
    Json fresh = ok("copy_path", {{"sources", {"src"}}, {"destination", "fresh"}});
    EXPECT_EQ(fresh["failed"].size(), 1u);
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp.path() / "fresh")));
    EXPECT_EQ(entries(tmp.path()), before_fresh);
}

}  // namespace
}  // namespace kestrova_agent_tools::libraries::filesystem
