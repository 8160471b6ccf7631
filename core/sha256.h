#pragma once
// SHA-256 digests as lower-case hex, over OpenSSL.
#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"

namespace vesko {

// Incremental: feed pieces as they arrive, then take the digest once.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::string_view data);
    std::string hexDigest();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

std::string sha256Hex(std::string_view data);
// The digest of a file's content; errors read "open <path>: <reason>".
Result<std::string> sha256File(const std::string& path);

}  // namespace vesko
