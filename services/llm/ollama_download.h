#pragma once
// Installing the Ollama server from its release archive: the download site, the
// published checksums, and unpacking into the install directory.
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace vesko {

// The server release this program installs: one tagged release, never "latest", so
// that what is run is what was chosen. Its archive's SHA-256 belongs here beside it once
// taken from that release; while it is empty the archive is checked against the
// sha256sum.txt that the release publishes beside the archive.
inline constexpr const char* kOllamaArchivePath =
    "/ollama/ollama/releases/download/v0.14.0/ollama-linux-amd64.tar.zst";
inline constexpr const char* kOllamaArchiveSha256 = "";

// Inside an install directory this program made; only such a directory is ever removed.
inline constexpr const char* kOllamaInstallMarker = ".vesko-install";

// Makes way for a new install at dir: removes it when it holds our marker, or is empty;
// a missing dir is fine. Anything else at dir is left untouched and refused.
Result<void> clearOllamaInstallDir(const std::string& dir);

// The checksum that sha256sum.txt ("<hex>  <name>" lines) gives for fileName, lower case.
std::optional<std::string> findPublishedChecksum(std::string_view sums, std::string_view fileName);

// Unpack an archive into dest. Entries that would land outside dest (or on dest itself),
// or reach it through a symbolic link, are skipped; tar symlinks are made only when they
// point inside dest. Directories get 0755, files the archive's permission bits.
Result<void> extractOllamaTarZst(const std::string& archivePath, const std::string& dest);
Result<void> extractOllamaZip(const std::string& archivePath, const std::string& dest);

}  // namespace vesko
