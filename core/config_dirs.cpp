/*
 * Builds the session and model paths; an empty configDir yields a relative name.
 */
#include "core/config_dirs.h"

#include "core/fsutil.h"

namespace vesko {

std::string sessionsDirIn(const std::string& configDir) { return joinPath(configDir, "sessions"); }
std::string modelsDirIn(const std::string& configDir) { return joinPath(configDir, "models"); }

}  // namespace vesko
