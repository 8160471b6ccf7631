# Installing like a desktop program, and the .deb (`make package`).
#   <prefix>/lib/vesko/vesko                the program; finds its libraries through $ORIGIN/lib
#   <prefix>/lib/vesko/lib/lib*.so          sherpa-onnx and ONNX Runtime, private to the program
#   <prefix>/bin/vesko                      a link to the program
#   <prefix>/share/applications, icons, metainfo: the menu entry, icon and AppStream data
# The program's own folder is then the package's: the LLM server it downloads goes to the
# user's data directory, and updates come through the package manager.
include(GNUInstallDirs)
set(VESKO_APP_ID "app.vesko.Vesko")
set(VESKO_RELEASE_DATE "2026-12-15")
set(VESKO_PRIVATE_DIR "lib/vesko")

set_target_properties(vesko PROPERTIES INSTALL_RPATH "$ORIGIN/lib")
install(TARGETS vesko RUNTIME DESTINATION ${VESKO_PRIVATE_DIR})
# The libraries as the wheel ships them carry their debugging symbols: installed stripped.
set(VESKO_INSTALL_LIBS "")
foreach(lib libsherpa-onnx-c-api.so libonnxruntime.so)
  add_custom_command(OUTPUT "${CMAKE_BINARY_DIR}/install/lib/${lib}"
    COMMAND ${CMAKE_STRIP} --strip-unneeded --remove-section=.comment -o "${CMAKE_BINARY_DIR}/install/lib/${lib}" "${VESKO_SHERPA_ONNX_DIR}/lib/${lib}"
    DEPENDS "${VESKO_SHERPA_ONNX_DIR}/lib/${lib}" VERBATIM)
  list(APPEND VESKO_INSTALL_LIBS "${CMAKE_BINARY_DIR}/install/lib/${lib}")
endforeach()
file(MAKE_DIRECTORY "${CMAKE_BINARY_DIR}/install/lib")
add_custom_target(vesko_install_libs ALL DEPENDS ${VESKO_INSTALL_LIBS})
install(FILES ${VESKO_INSTALL_LIBS} DESTINATION ${VESKO_PRIVATE_DIR}/lib
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

file(MAKE_DIRECTORY "${CMAKE_BINARY_DIR}/install")
file(CREATE_LINK "../${VESKO_PRIVATE_DIR}/vesko" "${CMAKE_BINARY_DIR}/install/vesko" SYMBOLIC)
install(FILES "${CMAKE_BINARY_DIR}/install/vesko" DESTINATION ${CMAKE_INSTALL_BINDIR})

configure_file("${CMAKE_SOURCE_DIR}/assets/desktop/${VESKO_APP_ID}.metainfo.xml.in"
               "${CMAKE_BINARY_DIR}/install/${VESKO_APP_ID}.metainfo.xml" @ONLY)
install(FILES "${CMAKE_SOURCE_DIR}/assets/desktop/${VESKO_APP_ID}.desktop" DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES "${CMAKE_SOURCE_DIR}/assets/desktop/${VESKO_APP_ID}.svg"
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
install(FILES "${CMAKE_BINARY_DIR}/install/${VESKO_APP_ID}.metainfo.xml" DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES "${CMAKE_BINARY_DIR}/install/vesko.1.gz" DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES "${CMAKE_SOURCE_DIR}/assets/desktop/copyright" DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/vesko)
# Debian wants the changelog compressed; gzip -n keeps the bytes the same on every build.
add_custom_command(OUTPUT "${CMAKE_BINARY_DIR}/install/changelog.gz"
  COMMAND gzip -9n -c "${CMAKE_SOURCE_DIR}/assets/desktop/changelog" > "${CMAKE_BINARY_DIR}/install/changelog.gz"
  DEPENDS "${CMAKE_SOURCE_DIR}/assets/desktop/changelog")
configure_file("${CMAKE_SOURCE_DIR}/assets/desktop/vesko.1.in" "${CMAKE_BINARY_DIR}/install/vesko.1" @ONLY)
add_custom_command(OUTPUT "${CMAKE_BINARY_DIR}/install/vesko.1.gz"
  COMMAND gzip -9n -c "${CMAKE_BINARY_DIR}/install/vesko.1" > "${CMAKE_BINARY_DIR}/install/vesko.1.gz"
  DEPENDS "${CMAKE_BINARY_DIR}/install/vesko.1")
add_custom_target(vesko_install_docs ALL DEPENDS "${CMAKE_BINARY_DIR}/install/changelog.gz" "${CMAKE_BINARY_DIR}/install/vesko.1.gz")
install(FILES "${CMAKE_BINARY_DIR}/install/changelog.gz" DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/vesko)

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "vesko")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "The Vesko developers")
set(CPACK_PACKAGE_CONTACT "The Vesko developers <dev@vesko.app>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "local AI speech-to-text and note taking")
set(CPACK_PACKAGE_DESCRIPTION "Vesko records the microphone and the sound the computer plays, turns speech
into text on the machine itself, tells the speakers apart and has a local
language model write a title, a summary and tags for each recording.")
set(CPACK_PACKAGE_HOMEPAGE_URL "https://vesko.app")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "sound")
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "amd64")
# Dependencies from the shared libraries the program and its private libraries use.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "${VESKO_SHERPA_ONNX_DIR}/lib")
# Screen recording runs ffmpeg when asked to.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "ffmpeg")
set(CPACK_OUTPUT_FILE_PREFIX "${CMAKE_BINARY_DIR}/package")
include(CPack)
