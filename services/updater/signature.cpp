/*
 * Checks a detached Ed25519 signature through OpenSSL's EVP interface, after a hex key is decoded
 * to raw bytes and both lengths are found right.
 */
#include "services/updater/signature.h"

#include <openssl/evp.h>

#include <memory>
#include <vector>

#include "core/strings.h"

namespace vesko {
namespace {

bool decodeHex(const std::string& hex, std::vector<unsigned char>& out) {
    if (hex.size() % 2) return false;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    out.clear();
    for (size_t i = 0; i < hex.size(); i += 2) {
        // Two digits make one byte: "6b" gives hi 6 and lo 11, so 6 << 4 | 11 = 107.
        int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out.push_back(static_cast<unsigned char>(hi << 4 | lo));
    }
    return true;
}

}  // namespace

Result<void> verifyEd25519(const std::string& data, const std::string& signature, const std::string& publicKeyHex) {
    std::vector<unsigned char> raw;
    if (!decodeHex(publicKeyHex, raw) || raw.size() != 32) return fail("malformed public key");
    if (signature.size() != 64) return fail(strf("signature must be 64 bytes, got %zu", signature.size()));
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw.data(), raw.size()), EVP_PKEY_free);
    if (!key) return fail("malformed public key");
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // The digest argument is null because Ed25519 does its own hashing; OpenSSL then takes the
    // message whole, in one EVP_DigestVerify call.
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
        return fail("cannot set up signature verification");
    }
    int ok = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                              reinterpret_cast<const unsigned char*>(data.data()), data.size());
    // OpenSSL returns 1 for a match, 0 for a mismatch and possibly a negative value for other
    // errors, so a test for nonzero would accept an error.
    if (ok != 1) return fail("signature does not match");
    return {};
}

}  // namespace vesko
