#include "core/tasksd_door.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "testing/fifo.h"
#include "testing/scratch_dir.h"
#include "testing/scratch_home.h"

namespace kestrova::core {
namespace {

namespace fs = std::filesystem;

TEST(TasksdDoorParse, Table) {
    struct Case {
        std::string text;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {"X-KESTROVA-TASKSD-TOKEN: abc\n", "abc"},
        {"x-kestrova-tasksd-token:abc", "abc"},
        {"\n\n   \r\n  bare-token-value  \r\nx-kestrova-tasksd-token: other\n", "bare-token-value"},
        {"# written by the daemon: do not edit\nx-kestrova-tasksd-token: abc\n", std::nullopt},
        {"x-kestrova-tasksd-token:   \n", std::nullopt},
        {"x-kestrova-tasksd-token:\nabc\n", std::nullopt},
        {"authorization: abc", std::nullopt},
        {"", std::nullopt},
        {" \r\n\t\n", std::nullopt},
        {"x-kestrova-tasksd-token: a:b:c\r\n", "a:b:c"},
    };
    for (const auto& c : cases) EXPECT_EQ(parse(c.text), c.want) << c.text;
}

TEST(TasksdDoorReadToken, ReadsFromTheHomeFolder) {
    const testing::ScratchDir scratch("kestrova-door");
    const fs::path home = scratch.path();
    const testing::ScopedHome scoped_home(home.string());

    EXPECT_EQ(token_path(), home / ".kestrova" / "tasks" / "door-token");
    EXPECT_EQ(read_token(), std::nullopt);  // no file
    fs::create_directories(home / ".kestrova" / "tasks");
    std::ofstream(home / ".kestrova" / "tasks" / "door-token")
        << "x-kestrova-tasksd-token: s3cret\n";
    EXPECT_EQ(read_token(), "s3cret");
    std::ofstream(home / ".kestrova" / "tasks" / "door-token", std::ios::trunc) << "tok\xff\n";
    EXPECT_EQ(read_token(), std::nullopt);  // not UTF-8 text

    // A FIFO that no one writes in its place is no token, at once.
    fs::remove(home / ".kestrova" / "tasks" / "door-token");
    const testing::Fifo fifo(home / ".kestrova" / "tasks" / "door-token");
    const auto token = testing::ends_within(std::chrono::seconds(5), "read_token", {&fifo},
                                            [] { return read_token(); });
    ASSERT_TRUE(token.has_value());
    EXPECT_EQ(*token, std::nullopt);
}

}  // namespace
}  // namespace kestrova::core
