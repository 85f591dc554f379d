// Writing tools under injected failures: an unwritable folder, a full file
// system (a file-size limit), a copy that meets an entry it cannot copy. The
// old target must survive each.
#include <fcntl.h>
#include <linux/fs.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "agent_tools/executor/dispatcher.h"
#include "agent_tools/families.h"
#include "agent_tools/libraries/filesystem/fs_util.h"
#include "platform/os.h"
#include "testing/tool_workspace.h"

namespace kestrova::tools::files {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Makes a folder refuse new, removed and renamed entries. Root ignores mode
// bits, so for root the folder is marked immutable instead.
bool set_unwritable(const fs::path& dir, bool on) {
    if (::geteuid() != 0) {
        return ::chmod(dir.c_str(), on ? 0555 : 0755) == 0;
    }
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    // The present flags are read first so that only the immutable bit changes. A file system that
    // does not know these flags fails here, the function gives false and the tests skip.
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
    // Undone only if it was done. Entries in a folder left unwritable could not be removed when
    // the temporary folder is cleared away.
    ~Unwritable() {
        if (on_) set_unwritable(dir_, false);
    }
    bool on() const { return on_; }

  private:
    // Members are set in the order they are declared, and on_ is computed from dir_, so dir_ must
    // stay first.
    fs::path dir_;
    bool on_;
};

// Caps the size of files this process writes, as a full disk would.
class FileSizeLimit {
  public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        // By default SIGXFSZ ends the process when a write passes the limit. Ignored, the write
        // fails with EFBIG, error 27, which the tools can report.
        old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
        rlimit lim = saved_;
        // Only the soft limit is lowered, because a process without privileges could not raise a
        // lowered hard limit again in the destructor.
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

class FailureTest : public testing::WorkspaceToolsTest {
  protected:
    // Counts hidden names too, so a leftover temporary file, whose name starts with a dot, shows
    // up.
    size_t entries(const fs::path& dir) const {
        return static_cast<size_t>(
            std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
    }
};

TEST_F(FailureTest, UnwritableDestinationKeepsTheOldTarget) {
    testing::write_file(tmp.path() / "src.txt", "new");
    testing::write_file(tmp.path() / "srcdir/n.txt", "new");
    testing::write_file(tmp.path() / "ro/t.txt", "old");
    testing::write_file(tmp.path() / "ro/srcdir/o.txt", "old");
    const std::string before = testing::tree_fingerprint(tmp.path() / "ro");
    {
        Unwritable guard(tmp.path() / "ro");
        if (!guard.on()) GTEST_SKIP() << "cannot make a folder unwritable here";
        // copy_path and move_path succeed as calls and list each source that failed; create_file,
        // with its single target, gives an error instead.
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
        EXPECT_EQ(testing::tree_fingerprint(tmp.path() / "ro"), before);
    }
    // The sources are checked too: a move that failed must leave its source where it was.
    EXPECT_EQ(testing::read_all(tmp.path() / "src.txt"), "new");
    EXPECT_EQ(testing::read_all(tmp.path() / "srcdir/n.txt"), "new");
}

TEST_F(FailureTest, FailedFinalRenameRestoresTheMovedAsideTarget) {
    // The target's folder is writable, the source's is not: the old target is
    // set aside, the rename of the source fails, and the old target comes back.
    testing::write_file(tmp.path() / "lock/d/n.txt", "new");
    // t/d is not empty, so a rename cannot simply replace it with lock/d, and the old folder has
    // to be moved aside first.
    testing::write_file(tmp.path() / "t/d/o.txt", "old");
    const std::string before = testing::tree_fingerprint(tmp.path() / "t");
    Unwritable guard(tmp.path() / "lock");
    if (!guard.on()) GTEST_SKIP() << "cannot make a folder unwritable here";
    Json r = ok("move_path", {{"sources", {"lock/d"}}, {"destination", "t"}, {"overwrite", true}});
    ASSERT_EQ(r["failed"].size(), 1u);
    EXPECT_EQ(r["failed"][0]["error"].get<std::string>().rfind("rename failed: ", 0), 0u);
    EXPECT_EQ(testing::tree_fingerprint(tmp.path() / "t"), before);
    EXPECT_EQ(entries(tmp.path() / "t"), 1u);  // nothing left aside
}

TEST_F(FailureTest, FullDiskDuringCopyKeepsTheOldTarget) {
    // One MiB is 16 times the 64 KiB limit below, while small.txt fits, so the tree copy can get
    // partly done before it fails.
    testing::write_file(tmp.path() / "big.bin", std::string(1 << 20, 'b'));
    testing::write_file(tmp.path() / "bigdir/small.txt", "s");
    testing::write_file(tmp.path() / "bigdir/big.bin", std::string(1 << 20, 'b'));
    testing::write_file(tmp.path() / "dest/big.bin", "old file");
    testing::write_file(tmp.path() / "dest/bigdir/old.txt", "old tree");
    const std::string before = testing::tree_fingerprint(tmp.path() / "dest");
    // Declared outside the block so that the checks run after the limit is lifted and only the
    // tool calls feel it.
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
    EXPECT_EQ(testing::tree_fingerprint(tmp.path() / "dest"), before);
    EXPECT_EQ(entries(tmp.path() / "dest"), 2u);  // no half-made copies beside the targets
}

TEST_F(FailureTest, CopyStoppedByAnEntryItCannotCopyKeepsTheOldTarget) {
    testing::write_file(tmp.path() / "src/a.txt", "a");
    // A pipe is neither a regular file, a folder nor a link, and a plain open for reading would
    // block until a writer came.
    ASSERT_EQ(::mkfifo((tmp.path() / "src/pipe").c_str(), 0644), 0);
    testing::write_file(tmp.path() / "src/z.txt", "z");
    // Root could read the file in spite of mode 0, so the unreadable entry is added only for other
    // users.
    if (::geteuid() != 0) {
        testing::write_file(tmp.path() / "src/locked.txt", "l");
        ::chmod((tmp.path() / "src/locked.txt").c_str(), 0);
    }
    testing::write_file(tmp.path() / "holder/src/old.txt", "old");
    const std::string before = testing::tree_fingerprint(tmp.path() / "holder");
    Json r =
        ok("copy_path", {{"sources", {"src"}}, {"destination", "holder"}, {"overwrite", true}});
    ASSERT_EQ(r["failed"].size(), 1u);
    EXPECT_EQ(r["copied"], Json::array());
    EXPECT_EQ(testing::tree_fingerprint(tmp.path() / "holder"), before);
    EXPECT_EQ(entries(tmp.path() / "holder"), 1u);

    // Without overwrite too, a failed copy leaves nothing behind: not the
    // part copied before the failure, nor a temporary name beside it.
    const size_t before_fresh = entries(tmp.path());
    Json fresh = ok("copy_path", {{"sources", {"src"}}, {"destination", "fresh"}});
    EXPECT_EQ(fresh["failed"].size(), 1u);
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp.path() / "fresh")));
    EXPECT_EQ(entries(tmp.path()), before_fresh);
}

// Runs `body` in a forked child and gives what it returned, so that a
// process-wide limit or a mount stays in the child.
std::string in_child(const std::function<std::string()>& body) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return "pipe failed";
    const pid_t pid = ::fork();
    // The child leaves through _exit, which runs no exit handlers or destructors, so the parent's
    // test objects and the temporary folder are not torn down twice.
    if (pid == 0) {
        ::close(pipe_fds[0]);
        std::string out = body();
        (void)platform::os::write_all(pipe_fds[1], out);
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    std::string text;
    char buf[4096];
    // The parent has closed its own write end, or this loop would never see the end of the data.
    // It reads to the end before waiting, since a child with more text than the pipe holds would
    // otherwise block in its write while the parent waited for it.
    for (;;) {
        ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A crash gives a text that is not empty, so a test that expects "" fails instead of taking
    // silence for success.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return "child ended abnormally (" + std::to_string(status) + "): " + text;
    }
    return text;
}

std::string names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
    // Directory order is not fixed, so the names are sorted; each is followed by a space, also the
    // last, which the expected "big.bin keep.txt tree " relies on.
    std::sort(names.begin(), names.end());
    std::string out;
    for (const auto& n : names) out += n + " ";
    return out;
}

// Every write that does not fit: the tool reports the failure, the original
// stays whole with its mode, a new file or copy is not there (nor the folders
// made for it), and no temporary file is left beside them.
std::string write_calls_that_do_not_fit(const fs::path& ws, const std::string& big) {
    // Findings are collected as text because this runs in a forked child, whose failed test checks
    // the parent would not see. An empty string means that everything held.
    ToolExecutor exec = workspace_executor(ExecutionContext(ws), nullptr);
    const Json insert_big = Json{{{"type", "insert"}, {"line", 0}, {"content", big}}};
    // Each call has to fail and leave the folder as it was, so the next starts from the same
    // state. They cover overwriting, new files, new parent folders and copies of files and trees.
    const std::vector<std::pair<const char*, Json>> calls = {
        {"create_file", {{"path", "keep.txt"}, {"content", big}, {"overwrite", true}}},
        {"create_files",
         {{"files", {{{"path", "keep.txt"}, {"content", big}}}}, {"overwrite", true}}},
        {"edit_file", {{"path", "keep.txt"}, {"edits", insert_big}}},
        {"create_file", {{"path", "fresh.txt"}, {"content", big}}},
        {"create_file", {{"path", "newdir/deeper/fresh.txt"}, {"content", big}}},
        {"copy_path", {{"sources", {"big.bin"}}, {"destination", "copy.bin"}}},
        {"copy_path", {{"sources", {"tree"}}, {"destination", "tree_copy"}}},
        {"copy_path", {{"sources", {"big.bin"}}, {"destination", "copies/new/big.bin"}}},
        {"copy_path", {{"sources", {"big.bin"}}, {"destination", "keep.txt"}, {"overwrite", true}}},
    };
    std::string out;
    for (const auto& [tool, params] : calls) {
        auto r = exec.execute(tool, params);
        std::string said = r ? r->dump() : r.error().to_string();
        // copy_path counts as failed when its result has nothing in copied and one entry in
        // failed; for the other tools a result of any kind is a reported success.
        const bool copy = std::string_view(tool) == "copy_path";
        if (r && !(copy && (*r)["copied"].empty() && (*r)["failed"].size() == 1)) {
            out += std::string(tool) + " reported success: " + said + "\n";
        }
        // Error 27 is EFBIG, from the file-size limit, and 28 is ENOSPC, from the full file
        // system; one function serves both tests.
        if (said.find("(os error 27)") == std::string::npos &&
            said.find("(os error 28)") == std::string::npos) {
            out += std::string(tool) + " did not report the limit: " + said + "\n";
        }
    }
    if (testing::read_all(ws / "keep.txt") != "original\n") out += "keep.txt changed\n";
    struct stat st {};
    if (::stat((ws / "keep.txt").c_str(), &st) != 0 || (st.st_mode & 07777) != 0640) {
        out += "keep.txt lost its mode\n";
    }
    const std::string left = names_in(ws);
    if (left != "big.bin keep.txt tree ") out += "entries left: " + left + "\n";
    return out;
}

// Has to run before the limit is set, or big.bin itself could not be written. Mode 0640 differs
// from the 0644 a new file usually gets, so a lost mode shows.
void make_write_fixture(const fs::path& ws, size_t big_size) {
    testing::write_file(ws / "keep.txt", "original\n");
    ::chmod((ws / "keep.txt").c_str(), 0640);
    testing::write_file(ws / "big.bin", std::string(big_size, 'b'));
    testing::write_file(ws / "tree/small.txt", "s");
    testing::write_file(ws / "tree/big.bin", std::string(big_size, 'b'));
}

TEST_F(FailureTest, WritesBeyondAFileSizeLimitLeaveTheOriginalWhole) {
    make_write_fixture(tmp.path(), 1 << 20);
    const std::string broken = in_child([&] {
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit lim{};
        ::getrlimit(RLIMIT_FSIZE, &lim);
        lim.rlim_cur = 64 * 1024;
        ::setrlimit(RLIMIT_FSIZE, &lim);
        return write_calls_that_do_not_fit(tmp.path(), std::string(1 << 20, 'n'));
    });
    EXPECT_EQ(broken, "");
}

TEST_F(FailureTest, WritesOnAFullFileSystemLeaveTheOriginalWhole) {
    const fs::path mnt = tmp.path() / "mnt";
    fs::create_directory(mnt);
    const std::string kSkip = "SKIP: ";
    const std::string broken = in_child([&]() -> std::string {
        // A private mount table, so the small file system is seen by this
        // child only and goes with it.
        const int flags = ::geteuid() == 0 ? CLONE_NEWNS : CLONE_NEWNS | CLONE_NEWUSER;
        // Users other than root need a user namespace as well, which gives them the right to mount
        // within it. Where the system forbids that, the text starts with kSkip and the test is
        // skipped.
        if (::unshare(flags) != 0) return kSkip + "no private mount table: " + io_text(errno);
        // Making the mounts private first keeps the tmpfs from spreading back to the parent's
        // mount table.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=256k") != 0) {
            return kSkip + "cannot mount a small tmpfs: " + io_text(errno);
        }
        // Two files of 96 KiB take 192 of the 256 KiB, so at most 64 KiB are left: a third copy of
        // 96 KiB cannot fit, nor can the 512 KiB text.
        make_write_fixture(mnt, 96 * 1024);
        return write_calls_that_do_not_fit(mnt, std::string(512 * 1024, 'n'));
    });
    if (broken.starts_with(kSkip)) GTEST_SKIP() << broken;
    EXPECT_EQ(broken, "");
}

}  // namespace
}  // namespace kestrova::tools::files
