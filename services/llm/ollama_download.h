#pragma once
// Installing the Ollama server from its release archive: the download site, the
// published checksums, and unpacking into the install directory.
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace vesko {

// The checksum that sha256sum.txt ("<hex>  <name>" lines) gives for fileName, lower case.
std::optional<std::string> findPublishedChecksum(std::string_view sums, std::string_view fileName);

// Unpack an archive into dest. Entries that would land outside dest (or on dest itself),
// or reach it through a symbolic link, are skipped; tar symlinks are made only when they
// point inside dest. Directories get 0755, files the archive's permission bits.
Result<void> extractOllamaTarZst(const std::string& archivePath, const std::string& dest);
Result<void> extractOllamaZip(const std::string& archivePath, const std::string& dest);

}  // namespace vesko
