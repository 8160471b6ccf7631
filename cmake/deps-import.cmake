# Audio import decodes files through FFmpeg's libraries (Debian's libav*-dev).
pkg_check_modules(LIBAV REQUIRED IMPORTED_TARGET libavformat libavcodec libswresample libavutil)
target_link_libraries(vesko_lib PUBLIC PkgConfig::LIBAV)
