#pragma once
// The public half of the release signing key (Ed25519, 32 bytes in hex). Every new
// program file must carry a signature by the private half; scripts/release-key.sh
// makes the pair and signs releases. Compiled in so that nothing at run time can
// change whom the updater trusts.
namespace vesko {

inline constexpr const char* kReleasePublicKey = "65b19d645823fc621c20f5ce3c93b96e10c285c4639369719be886b5385406ab";

}  // namespace vesko
