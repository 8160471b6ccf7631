# Helpers of scripts/bench-shell.sh, built only when asked for
# (cmake --build build --target bench_helpers).
pkg_check_modules(BENCH_GUI QUIET IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1 x11)
if(BENCH_GUI_FOUND)
  add_executable(bare_webview EXCLUDE_FROM_ALL tests/bench/bare_webview.c)
  target_link_libraries(bare_webview PRIVATE PkgConfig::BENCH_GUI)
  add_executable(paint_probe EXCLUDE_FROM_ALL tests/bench/paint_probe.c)
  target_link_libraries(paint_probe PRIVATE PkgConfig::BENCH_GUI)
  add_custom_target(bench_helpers DEPENDS bare_webview paint_probe)
endif()
