# The local LLM service: libarchive reads the server's release archive (tar.zst, zip),
# OpenSSL checks its SHA-256.
pkg_check_modules(LLM_ARCHIVE REQUIRED IMPORTED_TARGET libarchive)
find_package(OpenSSL REQUIRED)
target_link_libraries(vesko_lib PUBLIC PkgConfig::LLM_ARCHIVE OpenSSL::Crypto)
