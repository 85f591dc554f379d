#pragma once

// Helpers of the updater's tests: scratch folders, minisign keys and signatures made with the
// minisign tool, and gzip-compressed tar archives written entry by entry (so that links and
// names no archiver would write can be tried).

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/updater/updater.h"
#include "testing/http_server.h"
#include "testing/scratch_dir.h"

namespace kestrova::desktop::updater {

// Writes the whole file and gives it `mode`.
void write_file(const std::filesystem::path& p, std::string_view data, mode_t mode = 0644);

// Runs a program with arguments, waits, and gives its exit code (-1 when it could not start);
// its output goes to `output` when given.
int run_program(const std::vector<std::string>& argv, std::string* output = nullptr);

// A key pair made by `minisign -G -W` in its own folder.
class MinisignKey {
  public:
    MinisignKey();
    // The public key file, base64-encoded as the configuration holds it.
    std::string pubkey_base64() const;
    // The .minisig file of `data` signed with `trusted_comment`, base64-encoded as the feed
    // holds it. Legacy signs the file itself instead of its digest.
    std::string sign(std::string_view data, const std::string& trusted_comment,
                     bool legacy = false) const;
    // The .minisig file as written, not encoded.
    std::string sign_raw(std::string_view data, const std::string& trusted_comment,
                         bool legacy = false) const;

  private:
    testing::ScratchDir dir_;
};

struct TarEntry {
    std::string name;
    char type = '0';  // '0' file, '2' symlink, '1' hard link, '5' folder
    std::string data;
    std::string link;
};
// One ustar header block; `size` is what it announces, whatever follows.
std::string tar_header(const std::string& name, char type, uint64_t size,
                       const std::string& link = "");
// A ustar archive of the entries, gzip-compressed.
std::string make_targz(const std::vector<TarEntry>& entries);
std::string gzip(std::string_view data);
// A small gzip file (gzip members one after the other) of a tar archive whose regular entries of
// the given names and sizes hold only zeros: a few KiB per 8 MiB.
std::string zero_bomb(const std::vector<std::pair<std::string, uint64_t>>& entries);

// A loopback HTTPS server trusted through a certificate made once per suite, a signing key
// made once per suite, and a scratch folder for the AppImage being replaced.
class HttpsFeedTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;

    // Trusts the server's certificate and goes to it directly.
    Transport trusting_transport() const;

    static testing::ScratchDir* certs_;
    static testing::TlsIdentity* identity_;
    static MinisignKey* key_;
    std::unique_ptr<testing::LoopbackServer> server_;
    testing::ScratchDir dir_;
    std::filesystem::path app_ = dir_ / "Kestrova_Rozoda.AppImage";
};

}  // namespace kestrova::desktop::updater
