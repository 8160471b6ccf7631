# Streaming archive extraction (core/archive): tar with bzip2 or zstd, and zip.
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
target_link_libraries(vesko_lib PUBLIC PkgConfig::LIBARCHIVE)
