pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
target_link_libraries(vesko_lib PUBLIC PkgConfig::CURL)
