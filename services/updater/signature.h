#pragma once
// Detached Ed25519 signatures of release files.
#include <string>

#include "core/result.h"

namespace vesko {

// Checks that signature (64 raw bytes) is publicKeyHex's signature of data.
// Errors: "malformed public key", "signature must be 64 bytes, got %d", "signature does
// not match".
Result<void> verifyEd25519(const std::string& data, const std::string& signature, const std::string& publicKeyHex);

}  // namespace vesko
