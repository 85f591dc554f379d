/*
 * Pins how an API base URL picks a credentials file name and how the bearer token is read from
 * such a file, with each failure told apart by its exact text or its prefix. The reading tests
 * share a fixture that gives each test its own scratch folder and a path in it, where nothing
 * exists until the test creates it. The last test joins both halves: it points HOME at that folder
 * and expects the token to come from the file named after the current API base.
 */
#include "core/credentials.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "core/upstream.h"
#include "testing/fifo.h"
#include "testing/scratch_dir.h"

namespace kestrova::core {
namespace {

namespace fs = std::filesystem;

TEST(FileNameFor, Table) {
    struct Case {
        const char* base;
        const char* want;
    };
    // The host decides between the local and the plain name, the port only adds a suffix. The
    // scheme may be missing and a path is ignored. A port that is empty or not a number is dropped
    // while the host still counts as local, so "localhost:80a" gives no suffix. Hosts are compared
    // by case, so LOCALHOST falls to the plain name.
    const Case cases[] = {
        {"http://localhost:8002", "credentials.local-8002.json"},
        {"http://localhost", "credentials.local.json"},
        {"http://localhost:", "credentials.local.json"},
        {"http://localhost:80a", "credentials.local.json"},
        {"http://[::1]:9000", "credentials.local-9000.json"},
        {"http://[::1]:9000/api/v1", "credentials.local-9000.json"},
        {"http://[::1]", "credentials.local.json"},
        {"http://LOCALHOST:8002", "credentials.json"},
        {"http://[fe80::1]:9000", "credentials.json"},
        {"localhost:7000", "credentials.local-7000.json"},
        {"http://127.0.0.1:8002/x", "credentials.local-8002.json"},
        {"http://0.0.0.0", "credentials.local.json"},
        {"https://cloud.example", "credentials.json"},
        {"https://cloud.example:443/api", "credentials.json"},
    };
    for (const auto& c : cases) EXPECT_EQ(file_name_for(c.base), c.want) << c.base;
}

class ReadToken : public ::testing::Test {
  protected:
    void SetUp() override { file_ = dir_ / "credentials.json"; }
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // next read; opening truncates, so no earlier row's content remains.
    void write(const std::string& text) { std::ofstream(file_, std::ios::binary) << text; }
    // Must stay declared before dir_, whose initialiser calls scratch_.path(); members are
    // initialised in declaration order.
    testing::ScratchDir scratch_{"kestrova-cred"};
    fs::path dir_ = scratch_.path(), file_;
};

TEST_F(ReadToken, Table) {
    struct Case {
        std::string content;
        std::expected<std::string, std::string> want;
    };
    // An empty token is a success and spaces are kept, while a wrong type, a missing key and a
    // non-object root share one error. Bytes that are not UTF-8 already fail as a read error,
    // before any parsing.
    const Case cases[] = {
        {R"({"token":"abc","user":"x"})", "abc"},
        {R"({"token":"  spaced  "})", "  spaced  "},
        {R"({"token":""})", ""},
        {R"(["abc"])", std::unexpected("credentials missing token field")},
        {R"({"token":42})", std::unexpected("credentials missing token field")},
        {R"({"other":"x"})", std::unexpected("credentials missing token field")},
        {"\xff\xfe", std::unexpected("read credentials: stream did not contain valid UTF-8")},
    };
    for (const auto& c : cases) {
        write(c.content);
        EXPECT_EQ(read_bearer_token_from(file_), c.want) << c.content;
    }
}

TEST_F(ReadToken, ParseErrorNamesPositionNotContent) {
    // The string is left unterminated, so parsing fails inside the token, just where an error
    // quoting its input would leak it.
    write(R"({"token":"sk-secret-value)");
    auto got = read_bearer_token_from(file_);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().starts_with("parse credentials: ")) << got.error();
    EXPECT_EQ(got.error().find("sk-secret"), std::string::npos) << got.error();
}

TEST_F(ReadToken, MissingFileAndHome) {
    EXPECT_EQ(read_bearer_token_from(dir_ / "nope.json"),
              std::unexpected("no stored credentials — sign in first"));
    EXPECT_EQ(read_bearer_token_from(std::nullopt),
              std::unexpected("credentials path: cannot determine home directory"));
    // A folder in place of the file can be stat'ed but not read as text.
    fs::create_directory(dir_ / "adir");
    auto got = read_bearer_token_from(dir_ / "adir");
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().starts_with("read credentials: ")) << got.error();
}

// The attack: a FIFO that no one writes in place of the credentials file is refused at once by its
// path, never waited on.
TEST_F(ReadToken, AFifoIsRefusedNotWaitedOn) {
    const testing::Fifo fifo(file_);
    auto got = testing::ends_within(std::chrono::seconds(5), "read_bearer_token_from", {&fifo},
                                    [&] { return read_bearer_token_from(file_); });
    // This asks whether the guarded call gave a result at all; the call's own success or error is
    // inside, in *got.
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got,
              std::unexpected("read credentials: " + file_.string() + " is not a regular file"));
}

TEST_F(ReadToken, ReadsTheFileNamedAfterTheApiBase) {
    const char* old_home = std::getenv("HOME");
    // Copied because the setenv below may invalidate the pointer that getenv returned.
    const std::string saved = old_home ? old_home : "";
    ::setenv("HOME", dir_.c_str(), 1);
    const fs::path expected = dir_ / ".kestrova" / "USER" / file_name_for(api_base());
    // EXPECT rather than ASSERT from here on: a failure must not return before HOME is set back.
    EXPECT_EQ(credentials_file(), expected);
    EXPECT_EQ(read_bearer_token(), std::unexpected("no stored credentials — sign in first"));
    fs::create_directories(expected.parent_path());
    std::ofstream(expected) << R"({"token":"t0k"})";
    EXPECT_EQ(read_bearer_token(), "t0k");
    ::setenv("HOME", saved.c_str(), 1);
}

}  // namespace
}  // namespace kestrova::core
