# Global shortcuts grab keys on the X11 display over a connection of their own.
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)
target_link_libraries(vesko_lib PUBLIC PkgConfig::X11)
