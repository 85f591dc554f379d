#pragma once

// Verification of minisign signatures with OpenSSL: Ed25519 over the file itself (the legacy
// "Ed" form) or over its BLAKE2b-512 digest (the pre-hashed "ED" form), and the global signature
// that binds the trusted comment to the file signature.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace kestrova::desktop::updater {

struct PublicKey {
    std::array<uint8_t, 8> key_id{};
    std::array<uint8_t, 32> key{};
};

struct Signature {
    bool prehashed = false;
    std::array<uint8_t, 8> key_id{};
    std::array<uint8_t, 64> signature{};
    std::string trusted_comment;  // the text after "trusted comment: "
    std::array<uint8_t, 64> global_signature{};
};

// A public key file ("untrusted comment: ..." line, then the base64 key line), or the key line
// alone.
[[nodiscard]] std::expected<PublicKey, std::string> read_public_key(std::string_view file_text);
// A signature file: untrusted comment, signature line, trusted comment, global signature.
[[nodiscard]] std::expected<Signature, std::string> read_signature(std::string_view file_text);

// As the configuration and the feed hold them: the whole file encoded in base64.
[[nodiscard]] std::expected<PublicKey, std::string> decode_public_key(std::string_view base64_text);
std::expected<Signature, std::string> decode_signature(std::string_view base64_text);

// Checks the key id, the file signature over `data` and the global signature.
[[nodiscard]] std::expected<void, std::string> verify(const PublicKey& key, const Signature& sig,
                                                      std::string_view data);

// The value of a tab-separated "version:" field of the trusted comment, leading "v" characters
// dropped; nothing when the comment has no such field.
std::optional<std::string> signed_version(std::string_view trusted_comment);

}  // namespace kestrova::desktop::updater
