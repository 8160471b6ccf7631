#pragma once
// The update server's manifest, what a check hands to the page, and the pure rules of
// an update: which version is newer, where the manifest is, whether a file matches
// its checksum.
#include <cstdint>
#include <map>
#include <string>

#include "core/json.h"
#include "core/result.h"

namespace vesko {

struct PlatformManifest {
    std::string URL;
    int64_t Size = 0;
    std::string Checksum;
};

struct UpdateManifest {
    std::string Version;
    std::string ReleaseDate;
    std::string ReleaseNotes;
    std::map<std::string, PlatformManifest> Platforms;
};

// The only platform this program reads from a manifest.
inline constexpr const char* kUpdatePlatform = "linux-amd64";

struct UpdateInfo {
    std::string Version;
    std::string ReleaseDate;
    std::string ReleaseNotes;
    int64_t Size = 0;
    std::string DownloadURL;
    std::string Checksum;
};
Json toJson(const UpdateInfo& u);
Result<void> fromJson(const Json& j, UpdateInfo& u);

// Payload of "updater:progress".
struct UpdateProgress {
    int64_t Downloaded = 0;
    int64_t Total = 0;
    double Percentage = 0;
    double BytesPerSec = 0;
};
Json toJson(const UpdateProgress& p);

// The first JSON value of body, members matched without regard to case.
Result<UpdateManifest> parseManifest(const std::string& body);

// True when offered is higher than current by major.minor.patch; a leading "v" and
// anything from the first "-" are ignored, a missing or non-numeric piece counts 0.
bool isNewerVersion(const std::string& current, const std::string& offered);

// The manifest's address: kDefaultUpdateBase + "/api/update", its scheme and host
// replaced by VESKO_UPDATE_BASE_URL when that is set (a mirror, or a test server).
inline constexpr const char* kDefaultUpdateBase = "https://updates.vesko.app";
std::string updateManifestURL();

// What a release's signature covers: not the bare program file (a genuine file can be
// offered under any version text) but this statement about it, every line fixed:
//   vesko-update-v1\n
//   platform <platform>\n
//   version <version>\n
//   size <decimal byte count>\n
//   sha256 <64 lower-case hex digits>\n
// The first line names the product and the format, so no file that was ever signed
// reads as a statement. scripts/release-key.sh sign writes it and signs it.
inline constexpr const char* kStatementHeader = "vesko-update-v1";

// The statement the offer claims: platform, the manifest's version, the platform entry's
// size and checksum. Errors: "the manifest's version cannot be signed: %q" (empty, over
// 64 bytes, or a byte other than a letter, digit or one of ".+-_~"), "the manifest
// gives no size", "the manifest's checksum is not a SHA-256 in hex: %q".
Result<std::string> updateStatement(const std::string& platform, const UpdateInfo& offer);

// The checksum text as the statement has it: without the lower-case "sha256:" prefix,
// in lower case.
std::string checksumHex(const std::string& checksum);

// Whether the file's SHA-256 equals expected (hex, any case, an optional lower-case
// "sha256:" before it). Errors: "no checksum provided", "checksum mismatch: expected
// %s, got %s", or the file's own read error.
Result<void> verifyChecksum(const std::string& path, const std::string& expected);

}  // namespace vesko
