# Install rules and the Debian package: both programs, the example games, the browser pages
# with their JavaScript client, the systemd units with the helper that prepares a game's folder,
# the system user they run as, and the README.
# `cmake --install build [--prefix P]` installs; `cpack --config build/CPackConfig.cmake` builds
# the .deb (prefix /usr).
include(GNUInstallDirs)

# Relative to the install prefix, so that /usr gives the places systemd reads and another prefix
# keeps everything under it.
set(VINTOR_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING "Where the systemd units go")
set(VINTOR_SYSUSERS_DIR "lib/sysusers.d" CACHE STRING "Where the system user's sysusers file goes")
set(VINTOR_MAINTAINER "The Vintor developers <developers@vintor.example.org>"
    CACHE STRING "Maintainer named in the Debian package")
set(vintor_doc_dir "${CMAKE_INSTALL_DATADIR}/doc/vintor")
set(vintor_examples_dir "${CMAKE_INSTALL_DATADIR}/vintor/examples")
set(vintor_web_dir "${CMAKE_INSTALL_DATADIR}/vintor/web")
set(vintor_libexec_dir "${CMAKE_INSTALL_LIBEXECDIR}/vintor")

foreach(program Vintor_RelayServer Vintor_GameServer)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()
file(GLOB vintor_example_games CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/examples/*.VintorSkript)
install(FILES ${vintor_example_games} ${CMAKE_SOURCE_DIR}/examples/README.md
        DESTINATION ${vintor_examples_dir})
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${vintor_doc_dir})
# The folder a relay's data.webfolder can name: the playground and the example games' pages
# with the client they load, laid out as scripts/run.sh lays them out.
file(GLOB vintor_web_pages CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/clients/web/*)
install(FILES ${vintor_web_pages} ${CMAKE_SOURCE_DIR}/clients/js/vintor.js
        DESTINATION ${vintor_web_dir})
install(PROGRAMS ${CMAKE_CURRENT_LIST_DIR}/vintor-prepare-game DESTINATION ${vintor_libexec_dir})
install(FILES ${CMAKE_CURRENT_LIST_DIR}/vintor.sysusers DESTINATION ${VINTOR_SYSUSERS_DIR}
        RENAME vintor.conf)

# The units name the installed programs by full path: they are written when installing, with
# the prefix of that install (cmake --install --prefix, or CPack's /usr), not the configured one.
install(CODE "
  set(vintor_prefix \"\${CMAKE_INSTALL_PREFIX}\")
  set(VINTOR_BIN_DIR \"\${vintor_prefix}/${CMAKE_INSTALL_BINDIR}\")
  set(VINTOR_DOC_DIR \"\${vintor_prefix}/${vintor_doc_dir}\")
  set(VINTOR_EXAMPLES_DIR \"\${vintor_prefix}/${vintor_examples_dir}\")
  set(VINTOR_LIBEXEC_DIR \"\${vintor_prefix}/${vintor_libexec_dir}\")
  foreach(unit vintor-relay.service vintor-gameserver@.service)
    configure_file(\"${CMAKE_CURRENT_LIST_DIR}/\${unit}.in\"
                   \"${CMAKE_BINARY_DIR}/packaging/units/\${unit}\" @ONLY)
    file(INSTALL \"${CMAKE_BINARY_DIR}/packaging/units/\${unit}\"
         DESTINATION \"\${vintor_prefix}/${VINTOR_SYSTEMD_UNIT_DIR}\"
         FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  endforeach()
")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vintor)
set(CPACK_PACKAGE_VERSION 0.1)
set(CPACK_PACKAGE_VENDOR "${VINTOR_DEVELOPER}")
set(CPACK_PACKAGE_CONTACT "${VINTOR_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "relay server and game server for multiplayer games over HTTP")
set(CPACK_PACKAGE_DESCRIPTION
    "Vintor_RelayServer hosts games over HTTP: game servers create games on it and post state\n"
    "changes, players join, stream the game state and post actions. Vintor_GameServer runs one\n"
    "game's logic, written in the Vintor script language, against a relay. Both run as systemd\n"
    "services (vintor-relay, vintor-gameserver@GAME) as the unprivileged user vintor.")
string(REPLACE ";" "" CPACK_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VINTOR_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION games)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${VINTOR_HOMEPAGE}")
# The libraries the programs link (libc, libstdc++, libcrypto, Qt where built) as dpkg finds them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS systemd)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_LIST_DIR}/debian/postinst ${CMAKE_CURRENT_LIST_DIR}/debian/prerm
    ${CMAKE_CURRENT_LIST_DIR}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)
