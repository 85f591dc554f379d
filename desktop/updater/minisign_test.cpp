/*
 * Signs small inputs with two key pairs and runs the results through the decode, read and verify
 * functions, checking what passes and which check refuses an altered input. The pairs are made
 * once for the suite and shared by its tests: key_ plays the trusted key and other_ a stranger.
 * The signed_version table needs no key, so it stands outside the fixture.
 */
#include "desktop/updater/minisign.h"

#include <gtest/gtest.h>

#include "desktop/updater/test_support.h"
#include "platform/base64.h"

namespace kestrova::desktop::updater {
namespace {

class Minisign : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        key_ = new MinisignKey();
        other_ = new MinisignKey();
    }
    static void TearDownTestSuite() {
        delete key_;
        delete other_;
    }
    // EXPECT is used because ASSERT needs a function returning void; value_or then supplies a
    // default key after a failed decode, so the test goes on without reading an empty result.
    static PublicKey pub(const MinisignKey& k) {
        auto p = decode_public_key(k.pubkey_base64());
        EXPECT_TRUE(p.has_value()) << p.error();
        return p.value_or(PublicKey{});
    }
    static MinisignKey* key_;
    static MinisignKey* other_;
};
MinisignKey* Minisign::key_ = nullptr;
MinisignKey* Minisign::other_ = nullptr;

TEST_F(Minisign, BothFormsVerifyAndCatchAChangedFile) {
    const std::string file = "new AppImage bytes\n" + std::string(5000, 'x');
    for (bool legacy : {false, true}) {
        auto sig = decode_signature(key_->sign(file, "timestamp:1\tfile:x.AppImage", legacy));
        ASSERT_TRUE(sig.has_value()) << sig.error();
        EXPECT_EQ(sig->prehashed, !legacy);
        EXPECT_EQ(sig->trusted_comment, "timestamp:1\tfile:x.AppImage");
        EXPECT_TRUE(verify(pub(*key_), *sig, file).has_value()) << "legacy " << legacy;
        // One byte more leaves the key id and the global signature valid, so this error can come
        // only from the check over the file.
        auto changed = verify(pub(*key_), *sig, file + "!");
        ASSERT_FALSE(changed.has_value());
        EXPECT_EQ(changed.error(),
                  "signature verification failed: the file does not match its signature");
    }
}

TEST_F(Minisign, AnotherKeysSignatureIsRefusedByItsId) {
    auto sig = decode_signature(other_->sign("data", "c"));
    ASSERT_TRUE(sig.has_value());
    auto r = verify(pub(*key_), *sig, "data");
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().find("not with the trusted key"), std::string::npos) << r.error();

    // The same signature relabelled with the trusted key's id still fails on the key itself.
    Signature relabelled = *sig;
    relabelled.key_id = pub(*key_).key_id;
    EXPECT_FALSE(verify(pub(*key_), relabelled, "data").has_value());
}

TEST_F(Minisign, AlteredTrustedCommentFailsTheGlobalSignature) {
    // sign_raw gives the signature file's text, not base64, so the comment can be edited in place
    // and read_signature takes it directly. Both version fields are 13 characters long, and the
    // file signature still fits "data", which leaves the global signature as the one to fail.
    std::string raw = key_->sign_raw("data", "timestamp:1\tversion:1.0.0");
    const size_t at = raw.find("version:1.0.0");
    ASSERT_NE(at, std::string::npos);
    raw.replace(at, 13, "version:9.9.9");
    auto sig = read_signature(raw);
    ASSERT_TRUE(sig.has_value());
    auto r = verify(pub(*key_), *sig, "data");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "signature verification failed: the trusted comment was altered");
}

TEST_F(Minisign, MalformedInputs) {
    EXPECT_FALSE(decode_public_key("not base64!").has_value());
    EXPECT_FALSE(decode_public_key(platform::base64::encode("untrusted comment: x\n")).has_value());
    // RWQ= is valid base64 but holds two bytes, far fewer than the 8 of the key id and the 32 of
    // the key.
    EXPECT_FALSE(
        decode_public_key(platform::base64::encode("untrusted comment: x\nRWQ=\n")).has_value());
    EXPECT_FALSE(decode_signature("%%%").has_value());
    EXPECT_FALSE(read_signature("just one line").has_value());
    std::string raw = key_->sign_raw("d", "c");
    EXPECT_TRUE(read_signature(raw).has_value());
    // A truncated global signature.
    std::string cut = raw.substr(0, raw.rfind('\n', raw.size() - 2) + 1) + "AAAA\n";
    // Searching back from size - 2 skips the closing line feed, so the first three lines stay
    // whole; AAAA gives 3 bytes where 64 are needed.
    EXPECT_FALSE(read_signature(cut).has_value());
    // The key line alone, without its comment, is a key as well.
    const std::string file = *platform::base64::decode(key_->pubkey_base64());
    const std::string line = file.substr(file.find('\n') + 1);
    EXPECT_TRUE(read_public_key(line).has_value());
    EXPECT_EQ(key_->pubkey_base64().size(), 152u);
}

TEST(MinisignSignedVersion, Table) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"timestamp:1\tfile:a\tversion:1.2.3", "1.2.3"},
        {"version:v1.2.3", "1.2.3"},
        {"timestamp:1\tversion:vv2.0.0-rc.1\tfile:a", "2.0.0-rc.1"},
        {"timestamp:1\tfile:a", std::nullopt},
        {"timestamp:1 version:1.2.3", std::nullopt},  // not tab-separated
        {"", std::nullopt},
    };
    for (const auto& [comment, expected] : cases)
        EXPECT_EQ(signed_version(comment), expected) << comment;
}

}  // namespace
}  // namespace kestrova::desktop::updater
