#include "platform/os.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/aligned_buffer.h"
#include "testing/fifo.h"
#include "testing/read_log.h"
#include "testing/scratch_dir.h"

namespace {

TEST(Os, ErrorTextNamesMessageAndNumber) {
    EXPECT_EQ(kestrova::platform::os::error_text(ENOENT), "No such file or directory (os error 2)");
    EXPECT_EQ(kestrova::platform::os::error_text(EACCES), "Permission denied (os error 13)");
}

TEST(Os, PathComponentsDropEmptyAndDotOnes) {
    using V = std::vector<std::string_view>;
    EXPECT_EQ(kestrova::platform::os::path_components("/a//b/./c/"), (V{"a", "b", "c"}));
    EXPECT_EQ(kestrova::platform::os::path_components("a/../b"), (V{"a", "..", "b"}));
    EXPECT_EQ(kestrova::platform::os::path_components("/"), V{});
    EXPECT_EQ(kestrova::platform::os::path_components(""), V{});
    EXPECT_EQ(kestrova::platform::os::path_components("./."), V{});
}

TEST(Os, SamePathComparesComponents) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    };
    for (const Case& c : {
             Case{"/a/b", "/a/b", true},
             Case{"/a/b/", "/a/b", true},
             Case{"/a//b", "/a/b", true},
             Case{"/a/./b", "/a/b", true},
             Case{"a/b", "./a/b/.", true},
             Case{"/", "//", true},
             Case{"/a/b", "a/b", false},
             Case{"/a/b", "/a/bc", false},
             Case{"/a/../b", "/b", false},  // nothing is resolved
             Case{"/a", "/a/b", false},
             Case{"", ".", true},
         }) {
        EXPECT_EQ(kestrova::platform::os::same_path(c.a, c.b), c.same) << c.a << " vs " << c.b;
        EXPECT_EQ(kestrova::platform::os::same_path(c.b, c.a), c.same) << c.b << " vs " << c.a;
    }
}

}  // namespace

TEST(OsReadAll, WholeFileMissingFileAndFolder) {
    const auto dir =
        std::filesystem::temp_directory_path() / ("kestrova-os-read-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string big(200000, 'x');  // spans several reads
    { std::ofstream(dir / "f", std::ios::binary) << big; }
    auto read = kestrova::platform::os::read_all(dir / "f");
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, big);
    auto missing = kestrova::platform::os::read_all(dir / "nope");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), ENOENT);
    auto folder = kestrova::platform::os::read_all(dir);
    ASSERT_FALSE(folder.has_value());
    EXPECT_EQ(folder.error(), EISDIR);
    std::filesystem::remove_all(dir);
}

// A file past the cap is refused with EFBIG, one at the cap is read; what shows no size (a device
// without end) is read to one byte past the cap and no further.
TEST(OsReadAll, RefusesPastItsCap) {
    const auto dir = std::filesystem::temp_directory_path() /
                     ("kestrova-os-read-cap-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    constexpr std::uint64_t kCap = 100000;
    const std::string at_cap(kCap, 'c');
    { std::ofstream(dir / "at-cap", std::ios::binary) << at_cap; }
    { std::ofstream(dir / "past-cap", std::ios::binary); }
    std::filesystem::resize_file(dir / "past-cap", kCap + 1);  // sparse

    auto read = kestrova::platform::os::read_all(dir / "at-cap", kCap);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, at_cap);
    auto past = kestrova::platform::os::read_all(dir / "past-cap", kCap);
    ASSERT_FALSE(past.has_value());
    EXPECT_EQ(past.error(), EFBIG);
    // The files under /proc show no size; this one holds well over 100 bytes.
    auto unsized = kestrova::platform::os::read_all("/proc/self/maps", 100);
    ASSERT_FALSE(unsized.has_value());
    EXPECT_EQ(unsized.error(), EFBIG);
    // A cap does not change what a missing file gives.
    auto missing = kestrova::platform::os::read_all(dir / "nope", kCap);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), ENOENT);
    std::filesystem::remove_all(dir);
}

// Anything but a regular file or a folder is refused at once and never read: a FIFO that no one
// writes (which an ordinary open waits on for ever), a device and a socket.
TEST(OsReadAll, RefusesWhatIsNotARegularFile) {
    const kestrova::testing::ScratchDir dir("kestrova-os-read-kinds");
    const kestrova::testing::Fifo fifo(dir.path() / "fifo");
    const auto socket_path = dir.path() / "socket";
    const int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(socket_path.string().size(), sizeof addr.sun_path);
    std::strcpy(addr.sun_path, socket_path.c_str());
    ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(sock, 1), 0);

    for (const auto& path : {fifo.path(), std::filesystem::path("/dev/null"),
                             std::filesystem::path("/dev/zero"), socket_path}) {
        SCOPED_TRACE(path.string());
        auto read = kestrova::testing::ends_within(
            std::chrono::seconds(5), "read_all", {&fifo},
            [&] { return kestrova::platform::os::read_all(path, 1000); });
        ASSERT_TRUE(read.has_value());
        ASSERT_FALSE(read->has_value());
        EXPECT_EQ(read->error(), kestrova::platform::os::kNotRegularFile);
    }
    ::close(sock);
    EXPECT_EQ(kestrova::platform::os::not_regular_text("/home/u/.kestrova/flows/x.json"),
              "/home/u/.kestrova/flows/x.json is not a regular file");
}

namespace {
void on_signal(int) {}
}  // namespace

// The writer is signalled again and again while a slow reader drains the pipe, so its writes
// come back short or interrupted; every byte still arrives once and in order.
TEST(OsWriteAll, InterruptedAndShortWritesStillDeliverEverything) {
    struct sigaction action {};
    struct sigaction previous {};
    action.sa_handler = on_signal;  // no SA_RESTART: a blocked write returns early
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    std::string data(1 << 20, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131) % 251);

    const pthread_t writer = ::pthread_self();
    std::string got;
    std::thread reader([&] {
        char buf[4096];
        for (;;) {
            ::pthread_kill(writer, SIGUSR1);
            const ssize_t n = ::read(fds[0], buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got.append(buf, static_cast<std::size_t>(n));
        }
    });
    const auto wrote = kestrova::platform::os::write_all(fds[1], data);
    ::close(fds[1]);
    reader.join();
    ::close(fds[0]);
    ::sigaction(SIGUSR1, &previous, nullptr);

    EXPECT_TRUE(wrote.has_value()) << (wrote ? 0 : wrote.error());
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);
}

TEST(OsWriteAll, FailureGivesTheWritesErrno) {
    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    auto wrote = kestrova::platform::os::write_all(full, "no room");
    const int left_in_errno = errno;
    ::close(full);
    ASSERT_FALSE(wrote.has_value());
    EXPECT_EQ(wrote.error(), ENOSPC);
    EXPECT_EQ(left_in_errno, ENOSPC);

    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    wrote = kestrova::platform::os::write_all(fds[0], "read end");
    ::close(fds[0]);
    ::close(fds[1]);
    ASSERT_FALSE(wrote.has_value());
    EXPECT_EQ(wrote.error(), EBADF);
}

// The whole-file read lands where the kernel copies fastest: each read at its file offset's
// place within a cache line, a file's first byte on a 64-byte boundary.
TEST(OsReadAll, ReadsLandAtTheirFileOffsetsPlaceInACacheLine) {
    kestrova::testing::ScratchDir dir;
    for (const std::size_t size : {std::size_t{10}, std::size_t{5000}, std::size_t{3} << 20}) {
        const auto file = dir.path() / std::to_string(size);
        const std::string text(size, 'r');
        { std::ofstream(file, std::ios::binary) << text; }
        kestrova::testing::ReadLog log;
        auto read = kestrova::platform::os::read_all(file);
        ASSERT_TRUE(read.has_value()) << size;
        EXPECT_EQ(*read, text);
        EXPECT_EQ(log.misplaced(file), "") << size;
        // A large file is read into the string it is given back in, with no copy after.
        if (kestrova::platform::kLargeNewBlocksAligned &&
            size >= kestrova::platform::kAlignedNewFrom) {
            EXPECT_EQ(log.not_in(file, read->data()), "") << size;
        }
    }
}
