/*
 * Parses minisign public keys and signature files, and checks Ed25519 signatures over data with
 * OpenSSL. Text arrives either as the file itself or as that whole file wrapped in one more layer
 * of base64, and both routes end in the same parsers. The parsed key and signature then go to
 * verify, which checks the key id, the signature over the data and the signature over the trusted
 * comment, in that order. Reading the version out of a trusted comment checks no signature, so its
 * result can be relied on only after verify has succeeded for that same signature.
 */
#include "desktop/updater/minisign.h"

#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <vector>

#include "platform/base64.h"
#include "platform/result.h"

namespace kestrova::desktop::updater {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

// The lines are views into `text`, which must outlive them. Trailing blank lines are dropped but
// inner ones are kept, since the callers check the exact count: "a\r\nb\n\n" gives "a" and "b".
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        const size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        // Without this break a last line with no newline would loop forever: npos + 1 wraps to 0
        // and nothing would be removed.
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    while (!out.empty() && out.back().empty()) out.pop_back();
    return out;
}

std::string trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return std::string(s);
}

struct PkeyDeleter {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxDeleter {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// `sig` must point at 64 readable bytes; the length is fixed here, not passed in.
bool ed25519_verify(const PublicKey& key, const uint8_t* sig, std::string_view message) {
    std::unique_ptr<EVP_PKEY, PkeyDeleter> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()));
    std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
    if (!pkey || !ctx) return false;
    // The digest type stays null because Ed25519 does its own hashing; OpenSSL offers it only
    // through the one-shot call below, so the message must be whole in memory.
    if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
    // Compared with 1 because OpenSSL may report errors as negative values, which would convert to
    // true.
    return EVP_DigestVerify(ctx.get(), sig, 64, reinterpret_cast<const uint8_t*>(message.data()),
                            message.size()) == 1;
}

[[nodiscard]] std::expected<std::string, std::string> blake2b512(std::string_view data) {
    std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_blake2b512(), nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1 ||
        EVP_DigestFinal_ex(ctx.get(), out, &len) != 1) {
        return std::unexpected("could not compute the BLAKE2b-512 digest");
    }
    // These are raw bytes that may include zeros, hence the explicit length.
    return std::string(reinterpret_cast<const char*>(out), len);
}

std::string hex_id(const std::array<uint8_t, 8>& id) {
    // minisign prints the id as a little-endian 64-bit number.
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    // Counts down from the last byte, so the bytes 01 02 03 04 05 06 07 08 print as
    // 0807060504030201.
    for (size_t i = id.size(); i-- > 0;) {
        out += digits[id[i] >> 4];
        out += digits[id[i] & 15];
    }
    return out;
}

}  // namespace

std::expected<PublicKey, std::string> read_public_key(std::string_view file_text) {
    auto lines = lines_of(file_text);
    if (!lines.empty() && lines.front().starts_with(kUntrusted)) lines.erase(lines.begin());
    if (lines.size() != 1) return std::unexpected("invalid public key: expected one key line");
    auto raw = platform::base64::decode(trim(lines.front()));
    if (!raw) return std::unexpected("invalid public key: " + raw.error());
    // 42 bytes are 2 of algorithm, 8 of key id and 32 of key; the copies below rely on this check.
    if (raw->size() != 42 || raw->compare(0, 2, "Ed") != 0) {
        return std::unexpected("invalid public key: not an Ed25519 minisign key");
    }
    PublicKey key;
    std::memcpy(key.key_id.data(), raw->data() + 2, 8);
    std::memcpy(key.key.data(), raw->data() + 10, 32);
    return key;
}

std::expected<Signature, std::string> read_signature(std::string_view file_text) {
    const auto lines = lines_of(file_text);
    if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) {
        return std::unexpected("invalid signature: not a minisign signature file");
    }
    auto sig = platform::base64::decode(trim(lines[1]));
    if (!sig) return std::unexpected("invalid signature: " + sig.error());
    // 2 bytes of algorithm, 8 of key id and 64 of signature.
    if (sig->size() != 74) return std::unexpected("invalid signature: wrong length");
    Signature out;
    // The two tags differ only in case: "ED" signs the BLAKE2b-512 digest of the data, "Ed" the
    // data itself.
    if (sig->compare(0, 2, "ED") == 0) {
        out.prehashed = true;
    } else if (sig->compare(0, 2, "Ed") != 0) {
        return std::unexpected("invalid signature: unsupported signature algorithm");
    }
    std::memcpy(out.key_id.data(), sig->data() + 2, 8);
    std::memcpy(out.signature.data(), sig->data() + 10, 64);
    // Kept untrimmed, because verify needs the exact signed bytes; a stripped space would make the
    // global signature fail.
    out.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
    auto global = platform::base64::decode(trim(lines[3]));
    if (!global) return std::unexpected("invalid signature: " + global.error());
    if (global->size() != 64)
        return std::unexpected("invalid signature: wrong global signature length");
    std::memcpy(out.global_signature.data(), global->data(), 64);
    return out;
}

std::expected<PublicKey, std::string> decode_public_key(std::string_view base64_text) {
    auto file = platform::base64::decode(trim(base64_text));
    if (!file) return std::unexpected("invalid public key encoding: " + file.error());
    return read_public_key(*file);
}

std::expected<Signature, std::string> decode_signature(std::string_view base64_text) {
    auto file = platform::base64::decode(trim(base64_text));
    if (!file) return std::unexpected("invalid signature encoding: " + file.error());
    return read_signature(*file);
}

std::expected<void, std::string> verify(const PublicKey& key, const Signature& sig,
                                        std::string_view data) {
    // A matching id proves nothing by itself; this check only gives a clearer error than a failed
    // signature would.
    if (key.key_id != sig.key_id) {
        return std::unexpected("the signature was made with key " + hex_id(sig.key_id) +
                               ", not with the trusted key " + hex_id(key.key_id));
    }
    // Declared outside the block because `message` may view it until the check below.
    std::string digest;
    std::string_view message = data;
    if (sig.prehashed) {
        auto d = blake2b512(data);
        KESTROVA_FORWARD_ERROR(d);
        digest = std::move(*d);
        message = digest;
    }
    if (!ed25519_verify(key, sig.signature.data(), message)) {
        return std::unexpected(
            "signature verification failed: the file does not match its signature");
    }
    // The global signature covers the 64 signature bytes followed by the comment, which ties the
    // comment to this one signature.
    std::string global(reinterpret_cast<const char*>(sig.signature.data()), sig.signature.size());
    global += sig.trusted_comment;
    if (!ed25519_verify(key, sig.global_signature.data(), global)) {
        return std::unexpected("signature verification failed: the trusted comment was altered");
    }
    return {};
}

// Fields are separated by tabs and the first match wins: "file:a\tversion:v1.2.0" gives "1.2.0". A
// bare "version:" gives an empty string, not nullopt.
std::optional<std::string> signed_version(std::string_view trusted_comment) {
    constexpr std::string_view kField = "version:";
    while (true) {
        const size_t tab = trusted_comment.find('\t');
        std::string_view field = trusted_comment.substr(0, tab);
        if (field.starts_with(kField)) {
            field.remove_prefix(kField.size());
            while (!field.empty() && field.front() == 'v') field.remove_prefix(1);
            return std::string(field);
        }
        if (tab == std::string_view::npos) return std::nullopt;
        trusted_comment.remove_prefix(tab + 1);
    }
}

}  // namespace kestrova::desktop::updater
