/*
 * Runs bytes through an OpenSSL digest context and renders the result as hex. One context lives
 * from constructor to destructor: update adds to it and hexDigest finalizes it, so no further
 * update may follow. Both free functions put a fresh object through that same sequence.
 */
#include "core/sha256.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>

#include "core/fsutil.h"
#include "core/strings.h"

namespace vesko {

struct Sha256::Impl {
    EVP_MD_CTX* ctx = nullptr;
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
    impl_->ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr);
}

Sha256::~Sha256() { EVP_MD_CTX_free(impl_->ctx); }

void Sha256::update(std::string_view data) { EVP_DigestUpdate(impl_->ctx, data.data(), data.size()); }

std::string Sha256::hexDigest() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(impl_->ctx, md, &len);
    static const char* hex = "0123456789abcdef";
    std::string out;
    out.reserve(len * 2);
    for (unsigned int i = 0; i < len; ++i) {
        // The high half of the byte goes first, so 0x0A gives "0a" and a 32-byte digest gives 64
        // characters.
        out += hex[md[i] >> 4];
        out += hex[md[i] & 15];
    }
    return out;
}

std::string sha256Hex(std::string_view data) {
    Sha256 h;
    h.update(data);
    return h.hexDigest();
}

Result<std::string> sha256File(const std::string& path) {
    Sha256 h;
    auto r = readFileChunks(path, [&h](std::string_view chunk) { h.update(chunk); });
    if (!r) return std::unexpected(r.error());
    return h.hexDigest();
}

}  // namespace vesko
