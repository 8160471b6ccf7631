# The desktop program: GTK window, WebKit view, tray, and the page built into it.
pkg_check_modules(GTK REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1 ayatana-appindicator3-0.1 x11)
find_program(GLIB_COMPILE_RESOURCES glib-compile-resources REQUIRED)
find_program(NPM npm REQUIRED)

file(GLOB_RECURSE VESKO_FRONTEND_SOURCES CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/frontend/src/*
  ${CMAKE_SOURCE_DIR}/frontend/index.html
  ${CMAKE_SOURCE_DIR}/frontend/package.json
  ${CMAKE_SOURCE_DIR}/frontend/package-lock.json
  ${CMAKE_SOURCE_DIR}/frontend/vite.config.*
  ${CMAKE_SOURCE_DIR}/frontend/tsconfig*.json)

set(VESKO_RESOURCES_C ${CMAKE_BINARY_DIR}/vesko-resources.c)
add_custom_command(
  OUTPUT ${VESKO_RESOURCES_C}
  COMMAND ${CMAKE_COMMAND} -E env --unset=VITEST ${NPM} run --silent build
  COMMAND ${CMAKE_COMMAND} -DDIST=${CMAKE_SOURCE_DIR}/frontend/dist -DICON=${CMAKE_SOURCE_DIR}/assets/icon.png
          -DOUT=${CMAKE_BINARY_DIR}/vesko.gresource.xml -P ${CMAKE_SOURCE_DIR}/cmake/gresource.cmake
  COMMAND ${GLIB_COMPILE_RESOURCES} --target=${VESKO_RESOURCES_C} --generate-source
          --c-name vesko ${CMAKE_BINARY_DIR}/vesko.gresource.xml
  DEPENDS ${VESKO_FRONTEND_SOURCES} ${CMAKE_SOURCE_DIR}/assets/icon.png ${CMAKE_SOURCE_DIR}/cmake/gresource.cmake
  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/frontend
  COMMENT "Building the page and packing it into the program"
  VERBATIM)

add_library(vesko_shell STATIC ${VESKO_WINDOW_SOURCES})
target_link_libraries(vesko_shell PUBLIC vesko_lib PkgConfig::GTK)
# WebDriver's session is told the version in its parts; a part project() leaves out is 0.
set(VESKO_VERSION_PARTS "")
foreach(part MAJOR MINOR PATCH)
  set(value "${PROJECT_VERSION_${part}}")
  if(value STREQUAL "")
    set(value 0)
  endif()
  list(APPEND VESKO_VERSION_PARTS "VESKO_VERSION_${part}=${value}")
endforeach()
target_compile_definitions(vesko_shell PRIVATE ${VESKO_VERSION_PARTS})

add_executable(vesko main.cpp ${VESKO_RESOURCES_C})
target_link_libraries(vesko PRIVATE vesko_shell)
# Backtraces in the panic handler need the program's own symbols.
target_link_options(vesko PRIVATE -rdynamic)
# Relocations resolved at start and then read-only.
target_link_options(vesko PRIVATE -Wl,-z,relro,-z,now)

include(cmake/install.cmake)
