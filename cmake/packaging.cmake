# The Debian package (make package): the program, its menu entry and icon,
# the nxm:// link handler, a man page and the changelogs.
include(GNUInstallDirs)
# The package is made from a build folder that also holds the tests and
# benchmarks; installing builds nothing itself (make package-deb builds what
# is installed), so packaging does not compile the tests in Release.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

# The release date comes from the changelog's entry for this version, so a
# version without an entry cannot be packaged by mistake.
file(STRINGS ${CMAKE_SOURCE_DIR}/CHANGELOG.md cv_release_line
     REGEX "^## \\[${PROJECT_VERSION}\\] - [0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]$")
if(NOT cv_release_line)
  message(FATAL_ERROR "CHANGELOG.md has no \"## [${PROJECT_VERSION}] - YYYY-MM-DD\" entry for this version")
endif()
string(REGEX MATCH "[0-9-]+$" CV_RELEASE_DATE "${cv_release_line}")
execute_process(COMMAND date -u -R -d "${CV_RELEASE_DATE} 12:00:00"
                OUTPUT_VARIABLE CV_RELEASE_DATE_RFC2822 OUTPUT_STRIP_TRAILING_WHITESPACE
                COMMAND_ERROR_IS_FATAL ANY)

set(cv_pkg ${CMAKE_BINARY_DIR}/packaging)
configure_file(${CMAKE_SOURCE_DIR}/packaging/linux/cindervale-player.1.in ${cv_pkg}/cindervale-player.1 @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/packaging/linux/changelog.Debian.in ${cv_pkg}/changelog @ONLY)

# Debian wants documentation compressed, without a time stamp in the header.
set(cv_gzipped "")
foreach(pair "cindervale-player.1|${cv_pkg}/cindervale-player.1"
             "changelog|${cv_pkg}/changelog"
             "CHANGELOG.md|${CMAKE_SOURCE_DIR}/CHANGELOG.md")
  string(REPLACE "|" ";" pair "${pair}")
  list(GET pair 0 name)
  list(GET pair 1 input)
  add_custom_command(OUTPUT ${cv_pkg}/${name}.gz
    COMMAND gzip -9nc ${input} > ${cv_pkg}/${name}.gz
    DEPENDS ${input} VERBATIM)
  list(APPEND cv_gzipped ${cv_pkg}/${name}.gz)
endforeach()
add_custom_target(package_files ALL DEPENDS ${cv_gzipped})

install(TARGETS cindervale-player RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_SOURCE_DIR}/packaging/linux/cindervale-player.desktop
              ${CMAKE_SOURCE_DIR}/packaging/linux/cindervale-player-nxm.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/linux/cindervale-player.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
install(FILES ${cv_pkg}/cindervale-player.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${cv_pkg}/changelog.gz ${cv_pkg}/CHANGELOG.md.gz ${CMAKE_SOURCE_DIR}/packaging/linux/copyright
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/cindervale-player)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME cindervale-player)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Cindervale")
set(CPACK_PACKAGE_CONTACT "Cindervale Player developers <players@cindervale.example>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://cindervale.example/downloads/cindervale-player/")
# dpkg-shlibdeps works out the shared libraries the program needs.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils")
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "verified 7 Days to Die server launcher")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Cindervale Player prepares a 7 Days to Die installation for joining a
Cindervale server. It fetches the server's pinned, verified mod set,
downloads every mod with resumable transfers verified chunk by chunk,
extracts it safely and switches it into the game's Mods folder as one
crash-recoverable transaction, then joins the server through Steam. The
player's own mods are never touched, and the managed mods are unloaded
again when the game closes.
.
The program serves its page on 127.0.0.1 and opens it in the browser;
the command line offers the same preparation for scripts.")
include(CPack)
