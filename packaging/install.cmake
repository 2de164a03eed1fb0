# Installation layout and the Debian package.
#   <prefix>/lib/kv520/       the program, its three .uir bundles, its
#                             sound player module (loaded from its own folder)
#                             and the maker's keyring for updates (keyring/)
#   <prefix>/bin/kv520        launcher; kv520-sim, the simulated unit; kv520ctl,
#                             the command-line tool (and its bash completion)
#   <prefix>/share/...        desktop entry, icons, README and licence
set(KV520_PRIVATE_DIR lib/kv520)
set(KV520_LAUNCHER_TO_PRIVATE ../lib/kv520)

install(TARGETS kv520 RUNTIME DESTINATION ${KV520_PRIVATE_DIR})
install(TARGETS kv520sound LIBRARY DESTINATION ${KV520_PRIVATE_DIR})
install(FILES ${CMAKE_BINARY_DIR}/bin/kv520.uir ${CMAKE_BINARY_DIR}/bin/history.uir
              ${CMAKE_BINARY_DIR}/bin/ftp.uir
        DESTINATION ${KV520_PRIVATE_DIR})
include(${CMAKE_SOURCE_DIR}/packaging/keyring.cmake)
install(FILES ${KV520_KEYRING_DIR}/maker.keys DESTINATION ${KV520_PRIVATE_DIR}/keyring
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
configure_file(${CMAKE_SOURCE_DIR}/packaging/kv520.in ${CMAKE_BINARY_DIR}/packaging/kv520 @ONLY)
install(PROGRAMS ${CMAKE_BINARY_DIR}/packaging/kv520 DESTINATION bin)
if(TARGET kv520-sim)
  install(TARGETS kv520-sim RUNTIME DESTINATION bin)
endif()
install(TARGETS kv520ctl RUNTIME DESTINATION bin)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/kv520ctl.bash-completion
        DESTINATION share/bash-completion/completions RENAME kv520ctl)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/kv520.desktop DESTINATION share/applications)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/icons/kv520.svg
        DESTINATION share/icons/hicolor/scalable/apps)
foreach(size 16 24 32 48 64 128 256)
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/icons/kv520-${size}.png
          DESTINATION share/icons/hicolor/${size}x${size}/apps RENAME kv520.png)
endforeach()
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/packaging/copyright
        DESTINATION share/doc/kv520)
# Debian wants the changelog and the manual pages compressed, without a time
# stamp in the gzip header. The package is native (no Debian revision), so its
# changelog is changelog.gz.
set(KV520_PACKAGING_OUT ${CMAKE_BINARY_DIR}/packaging)
set(KV520_GZIPPED ${KV520_PACKAGING_OUT}/changelog.gz)
add_custom_command(
  OUTPUT ${KV520_PACKAGING_OUT}/changelog.gz
  COMMAND gzip -9n -c ${CMAKE_SOURCE_DIR}/packaging/changelog > ${KV520_PACKAGING_OUT}/changelog.gz
  DEPENDS ${CMAKE_SOURCE_DIR}/packaging/changelog)
foreach(page kv520 kv520-sim kv520ctl)
  configure_file(${CMAKE_SOURCE_DIR}/packaging/${page}.1.in ${KV520_PACKAGING_OUT}/${page}.1 @ONLY)
  add_custom_command(
    OUTPUT ${KV520_PACKAGING_OUT}/${page}.1.gz
    COMMAND gzip -9n -c ${KV520_PACKAGING_OUT}/${page}.1 > ${KV520_PACKAGING_OUT}/${page}.1.gz
    DEPENDS ${KV520_PACKAGING_OUT}/${page}.1)
  list(APPEND KV520_GZIPPED ${KV520_PACKAGING_OUT}/${page}.1.gz)
  install(FILES ${KV520_PACKAGING_OUT}/${page}.1.gz DESTINATION share/man/man1)
endforeach()
add_custom_target(kv520_packaging_docs ALL DEPENDS ${KV520_GZIPPED})
install(FILES ${KV520_PACKAGING_OUT}/changelog.gz DESTINATION share/doc/kv520)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kv520)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Torva <support@torva.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "configurator for KV520 wireless temperature and humidity loggers")
# The long description only: CPack puts the summary above it, and indents
# each line by one space itself.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Identifies a KV520 transmitter or receiver on a serial port, reads and
programs its radio parameters, shows live readings, uploads and erases
recorded data, calibrates the humidity sensor and keeps an event log.
Includes kv520ctl, the unit from the command line for batches, scripts and
servers, and kv520-sim, a simulated unit for trying them without hardware.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://torva.example/kv520")
set(CPACK_DEBIAN_PACKAGE_DEPENDS
  "libc6 (>= 2.34), libstdc++6 (>= 12), libgcc-s1, libqt6core6 (>= 6.4), libqt6gui6 (>= 6.4), libqt6widgets6 (>= 6.4), libqt6printsupport6 (>= 6.4), libqt6uitools6 (>= 6.4), libqt6serialport6 (>= 6.4), libqt6multimedia6 (>= 6.4), libqt6network6 (>= 6.4), libqt6sql6 (>= 6.4), libqt6sql6-sqlite (>= 6.4), qt6-qpa-plugins, libxcb1, libcurl4 (>= 7.88), libssl3 (>= 3.0.0), libudev1 (>= 252), libcsv3")
# The shared site register needs Qt SQL's PostgreSQL driver; the local one
# does not.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libqt6sql6-psql (>= 6.4)")
set(CPACK_STRIP_FILES ON)
set(CPACK_SET_DESTDIR OFF)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
