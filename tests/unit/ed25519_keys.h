/*
 * Makes a fresh Ed25519 key pair whenever a TestSigningKey is built, gives out the public half as
 * lowercase hex and signs strings with the private half. Both methods read the one stored key, so
 * a signature verifies against the hex taken from the same object.
 */
#pragma once
// Ed25519 key pairs made at test time, so that no test trusts the release key.
#include <openssl/evp.h>

#include <memory>
#include <string>

struct TestSigningKey {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, EVP_PKEY_free};

    TestSigningKey() {
        EVP_PKEY* k = nullptr;
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
        EVP_PKEY_keygen_init(ctx);
        EVP_PKEY_keygen(ctx, &k);
        EVP_PKEY_CTX_free(ctx);
        key.reset(k);
    }

    std::string publicHex() const {
        unsigned char raw[32];
        // Goes in as the buffer size and comes back as the number of bytes written, 32 for
        // Ed25519, which makes 64 hex digits.
        size_t len = sizeof raw;
        EVP_PKEY_get_raw_public_key(key.get(), raw, &len);
        static const char* digits = "0123456789abcdef";
        std::string hex;
        for (size_t i = 0; i < len; ++i) {
            hex += digits[raw[i] >> 4];
            hex += digits[raw[i] & 15];
        }
        return hex;
    }

    // The detached signature of data: 64 raw bytes.
    std::string sign(const std::string& data) const {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        // Ed25519 does its own hashing, so the digest type must stay null and the data must go
        // through the one-shot EVP_DigestSign.
        EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get());
        std::string sig(64, '\0');
        size_t len = sig.size();
        EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                       reinterpret_cast<const unsigned char*>(data.data()), data.size());
        sig.resize(len);
        return sig;
    }
};
