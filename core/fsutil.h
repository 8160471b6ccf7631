#pragma once
// Files and paths. Writes that must survive a crash go through writeFileAtomic.
#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace vesko {

std::string joinPath(const std::string& a, const std::string& b);
std::string dirName(const std::string& path);
std::string baseName(const std::string& path);

// $HOME (or the passwd entry); "" when unknown.
std::string homeDir();
// $XDG_CONFIG_HOME when absolute, else $HOME/.config; "" when neither is known.
std::string userConfigDir();

// Creates dir and its parents with mode. false on failure (errno kept).
bool mkdirAll(const std::string& dir, mode_t mode);
Result<void> makeDirs(const std::string& dir, mode_t mode);

// The folder of what the user recorded and said: created owner-only with its parents,
// and narrowed to 0700 when an older version made it wider. Logs nothing; false on
// failure (errno kept).
bool makePrivateDir(const std::string& dir);

bool fileExists(const std::string& path);
bool isDir(const std::string& path);

// Reads a file in pieces, handing each to onChunk; for files too big to hold at once.
// Errors read like readFile's.
Result<void> readFileChunks(const std::string& path, const std::function<void(std::string_view)>& onChunk,
                            bool* noEntry = nullptr);

// Whole file. Error text "open <path>: No such file or directory" style; noEntry tells ENOENT.
Result<std::string> readFile(const std::string& path, bool* noEntry = nullptr);

// Writes data to a temporary file beside path, fsyncs it, sets mode, renames it over path
// and fsyncs the directory: readers see the old file or the new one, never a torn one.
Result<void> writeFileAtomic(const std::string& path, const std::string& data, mode_t mode);

}  // namespace vesko
