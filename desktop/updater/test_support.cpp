/*
 * Makes the material the updater's tests feed to the real code: signed payloads, gzip data, tar
 * archives and a running HTTPS server. Signatures come from the external minisign program, run as
 * a child process over files in the key's own scratch folder. Archives are put together from
 * header blocks written by hand, joined with their data and then compressed. The fixture keeps its
 * certificate and key in static members that the whole suite shares, while each test starts a
 * server of its own with them.
 */
#include "desktop/updater/test_support.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/base64.h"
#include "platform/proc.h"

namespace kestrova::desktop::updater {
namespace fs = std::filesystem;

void write_file(const fs::path& p, std::string_view data, mode_t mode) {
    {
        // The inner scope closes the stream, and so flushes it, before the mode is set.
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        out.write(data.data(), static_cast<std::streamsize>(data.size()));
    }
    ::chmod(p.c_str(), mode);
}

// The first element is the program and must exist, as at(0) throws on an empty list. -1 also
// stands for a failed wait and for a child that ended without an exit code.
int run_program(const std::vector<std::string>& argv, std::string* output) {
    platform::proc::Command cmd(argv.at(0));
    cmd.args(std::vector<std::string>(argv.begin() + 1, argv.end()));
    cmd.set_stdout(platform::proc::Stdio::pipe()).set_stderr(platform::proc::Stdio::null());
    auto child = platform::proc::spawn(cmd);
    if (!child) return -1;
    std::string out;
    char buf[4096];
    const int fd = child->stdout_pipe().get();
    // The pipe is read to its end before wait(): a child that fills the pipe blocks until someone
    // reads, so waiting first could hang both. A read cut short by a signal is tried again.
    while (true) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            break;
        }
        out.append(buf, static_cast<size_t>(n));
    }
    auto status = child->wait();
    if (output) *output = std::move(out);
    if (!status || !status->code) return -1;
    return *status->code;
}

MinisignKey::MinisignKey() {
    // -W makes a key without a password, so neither this call nor a later signing stops at a
    // prompt.
    if (run_program({"minisign", "-G", "-W", "-p", (dir_ / "key.pub").string(), "-s",
                     (dir_ / "key.sec").string()}) != 0) {
        throw std::runtime_error("minisign -G failed (is minisign installed?)");
    }
}

std::string MinisignKey::pubkey_base64() const {
    return platform::base64::encode(testing::read_file(dir_ / "key.pub"));
}

// The payload and signature names are fixed, so each call overwrites the files of the one before.
std::string MinisignKey::sign_raw(std::string_view data, const std::string& trusted_comment,
                                  bool legacy) const {
    const fs::path file = dir_ / "payload";
    const fs::path sig = dir_ / "payload.minisig";
    write_file(file, data);
    std::vector<std::string> argv = {"minisign", "-S",           "-s", (dir_ / "key.sec").string(),
                                     "-m",       file.string(),  "-x", sig.string(),
                                     "-t",       trusted_comment};
    if (legacy) argv.insert(argv.begin() + 2, "-l");
    if (run_program(argv) != 0) throw std::runtime_error("minisign -S failed");
    return testing::read_file(sig);
}

std::string MinisignKey::sign(std::string_view data, const std::string& trusted_comment,
                              bool legacy) const {
    return platform::base64::encode(sign_raw(data, trusted_comment, legacy));
}

std::string gzip(std::string_view data) {
    z_stream z{};
    // Adding 16 to MAX_WBITS (15) makes zlib write a gzip header and trailer instead of its own
    // wrapper.
    deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    // Room for the worst case, so that a single deflate call with Z_FINISH can complete; the
    // string is cut to the real length afterwards.
    std::string out(deflateBound(&z, static_cast<uLong>(data.size())) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

std::string tar_header(const std::string& name, char type, uint64_t size, const std::string& link) {
    char h[512] = {};
    std::strncpy(h, name.c_str(), 100);
    std::snprintf(h + 100, 8, "%07o", type == '5' ? 0755u : 0644u);
    std::snprintf(h + 108, 8, "%07o", 1000u);
    std::snprintf(h + 116, 8, "%07o", 1000u);
    // Eleven octal digits and a NUL: 48 MiB becomes 00300000000.
    std::snprintf(h + 124, 12, "%011llo", static_cast<unsigned long long>(size));
    std::snprintf(h + 136, 12, "%011o", 0u);
    h[156] = type;
    std::strncpy(h + 157, link.c_str(), 100);
    std::memcpy(h + 257, "ustar", 6);
    std::memcpy(h + 263, "00", 2);
    // The checksum is taken with its own field read as eight spaces, so this comes after every
    // other field is filled. The six digits and NUL written below leave the eighth space in place.
    std::memset(h + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    std::snprintf(h + 148, 8, "%06o", sum);
    return std::string(h, sizeof h);
}

std::string make_targz(const std::vector<TarEntry>& entries) {
    std::string tar;
    for (const auto& e : entries) {
        // Links and folders announce no data, even when the entry has some.
        const size_t size = e.type == '0' ? e.data.size() : 0;
        tar += tar_header(e.name, e.type, size, e.link);
        if (size > 0) {
            tar += e.data;
            // Data fills whole blocks: 3 bytes get 509 of padding, 1024 get none.
            tar.append((512 - size % 512) % 512, '\0');
        }
    }
    // Two zero blocks mark the end of a tar archive.
    tar.append(1024, '\0');
    return gzip(tar);
}

std::string zero_bomb(const std::vector<std::pair<std::string, uint64_t>>& entries) {
    constexpr uint64_t kMember = uint64_t{8} << 20;
    const std::string zeros = gzip(std::string(kMember, '\0'));
    std::string out;
    for (const auto& [name, size] : entries) {
        // Gzip members set one after the other inflate to their contents joined, so each piece can
        // be compressed alone and the big block of zeros only once.
        out += gzip(tar_header(name, '0', size));
        // Whole members of zeros, then the rest and the padding to a block in one more.
        uint64_t left = size;
        for (; left >= kMember; left -= kMember) out += zeros;
        // The padding follows from the full size, not from what is left: 8 MiB + 100 bytes gives
        // one whole member, then 100 + 412 = 512 zeros.
        const uint64_t tail = left + (512 - size % 512) % 512;
        if (tail > 0) out += gzip(std::string(tail, '\0'));
    }
    out += gzip(std::string(1024, '\0'));
    return out;
}

testing::ScratchDir* HttpsFeedTest::certs_ = nullptr;
testing::TlsIdentity* HttpsFeedTest::identity_ = nullptr;
MinisignKey* HttpsFeedTest::key_ = nullptr;

void HttpsFeedTest::SetUpTestSuite() {
    certs_ = new testing::ScratchDir();
    identity_ =
        new testing::TlsIdentity(*testing::make_loopback_certificate(certs_->path().string()));
    key_ = new MinisignKey();
}

void HttpsFeedTest::TearDownTestSuite() {
    // The folder goes last, since the certificate was made in it.
    delete key_;
    delete identity_;
    delete certs_;
    key_ = nullptr;
    identity_ = nullptr;
    certs_ = nullptr;
}

// A new server per test, so that scripted replies and request counts do not carry over.
void HttpsFeedTest::SetUp() {
    server_ = std::make_unique<testing::LoopbackServer>(*identity_);
    ASSERT_TRUE(server_->start());
}

Transport HttpsFeedTest::trusting_transport() const {
    Transport t;
    t.ca_file = identity_->cert_file;
    t.no_proxy = true;
    return t;
}

}  // namespace kestrova::desktop::updater
