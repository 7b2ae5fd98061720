# Install layout, desktop integration and the Debian package for LineTalk.
# Included from the top-level CMakeLists.txt after every target exists, so
# the executable built in app/ can be installed from here.
include_guard(GLOBAL)
include(GNUInstallDirs)

# AppStream wants a component id in lower case.
set(LINETALK_APP_ID io.github.linetalk.linetalk)
# A release entry in the AppStream data is history: when project(VERSION)
# moves on, set the new release's date here.
set(LINETALK_RELEASE_DATE 2026-12-15)

set(LINETALK_HOMEPAGE "https://github.com/linetalk/linetalk"
    CACHE STRING "Project home page, shown by software centres and apt")
set(LINETALK_SCREENSHOT_BASE_URL
    "https://raw.githubusercontent.com/linetalk/linetalk/main/docs"
    CACHE STRING "Public URL of the repository's docs/ folder, where the README screenshots live")
set(LINETALK_PACKAGE_MAINTAINER "The LineTalk developers <linetalk@example.org>"
    CACHE STRING "Maintainer of the Debian package, as 'Name <email>'")

# GNUInstallDirs would name the folder after the CMake project (LineTalk);
# Debian policy wants it named after the package.
set(LINETALK_INSTALL_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/linetalk)

set(_lt_src ${CMAKE_CURRENT_LIST_DIR})
set(_lt_gen ${CMAKE_CURRENT_BINARY_DIR}/packaging)

# The copyright line and the license text are taken from LICENSE so that the
# package cannot drift from what the repository says.
set(_lt_license ${LineTalk_SOURCE_DIR}/LICENSE)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_lt_license})
file(READ ${_lt_license} _lt_license_text)
if(_lt_license_text MATCHES "Copyright \\(c\\) ([^\n]+)")
    set(LINETALK_COPYRIGHT "${CMAKE_MATCH_1}")
else()
    message(WARNING "packaging: no 'Copyright (c) ...' line found in ${_lt_license}")
    set(LINETALK_COPYRIGHT "The LineTalk developers")
endif()
string(FIND "${_lt_license_text}" "Permission is hereby granted" _lt_pos)
if(_lt_pos LESS 0)
    message(WARNING "packaging: ${_lt_license} no longer looks like the MIT text; "
                    "the Debian copyright file quotes it whole")
    set(_lt_pos 0)
endif()
string(SUBSTRING "${_lt_license_text}" ${_lt_pos} -1 _lt_body)
string(STRIP "${_lt_body}" _lt_body)
# Debian control-style continuation: every line indented by one space, an
# empty line written as a lone dot.
string(REGEX REPLACE "\n[ \t]*\n" "\n.\n" _lt_body "${_lt_body}")
string(REGEX REPLACE "\n[ \t]*\n" "\n.\n" _lt_body "${_lt_body}")
string(REPLACE "\n" "\n " _lt_body " ${_lt_body}")
set(LINETALK_LICENSE_BODY "${_lt_body}")

configure_file(${_lt_src}/linetalk.desktop.in ${_lt_gen}/linetalk.desktop @ONLY)
configure_file(${_lt_src}/metainfo.xml.in ${_lt_gen}/${LINETALK_APP_ID}.metainfo.xml @ONLY)
configure_file(${_lt_src}/copyright.in ${_lt_gen}/copyright @ONLY)

# Debian policy wants a changelog and a manual page, both compressed with
# `gzip -9n` (no name or time stamp, so the package is reproducible). gzip
# and date are essential on Debian; elsewhere they are simply left out.
find_program(LINETALK_GZIP gzip)
find_program(LINETALK_DATE date)
if(LINETALK_GZIP AND LINETALK_DATE)
    execute_process(COMMAND ${LINETALK_DATE} -u -R -d "${LINETALK_RELEASE_DATE} 12:00"
                    OUTPUT_VARIABLE LINETALK_RELEASE_DATE_RFC2822
                    OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    configure_file(${_lt_src}/changelog.in ${_lt_gen}/changelog @ONLY)
    configure_file(${_lt_src}/linetalk.1.in ${_lt_gen}/linetalk.1 @ONLY)
    foreach(_lt_f changelog linetalk.1)
        execute_process(COMMAND ${LINETALK_GZIP} -9nc ${_lt_gen}/${_lt_f}
                        OUTPUT_FILE ${_lt_gen}/${_lt_f}.gz COMMAND_ERROR_IS_FATAL ANY)
    endforeach()
    install(FILES ${_lt_gen}/changelog.gz DESTINATION ${LINETALK_INSTALL_DOCDIR})
    install(FILES ${_lt_gen}/linetalk.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
else()
    message(WARNING "packaging: gzip or date not found; no changelog or manual page installed")
endif()

if(TARGET linetalk)
    install(TARGETS linetalk RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
else()
    message(WARNING "packaging: there is no target 'linetalk'; "
                    "the install tree and the package will lack the executable")
endif()
install(FILES ${_lt_gen}/linetalk.desktop
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/applications)
install(FILES ${_lt_src}/linetalk.svg
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/icons/hicolor/scalable/apps)
install(FILES ${_lt_gen}/${LINETALK_APP_ID}.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/metainfo)
install(FILES ${_lt_license} ${_lt_gen}/copyright
        DESTINATION ${LINETALK_INSTALL_DOCDIR})
# README.md is written alongside the code; until it lands, installing must
# not fail over it.
install(FILES ${LineTalk_SOURCE_DIR}/README.md
        DESTINATION ${LINETALK_INSTALL_DOCDIR} OPTIONAL)

# ---- CPack: `cpack -G DEB` in the build directory -------------------------
set(CPACK_PACKAGE_NAME linetalk)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The LineTalk developers")
set(CPACK_PACKAGE_CONTACT "${LINETALK_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_HOMEPAGE_URL "${LINETALK_HOMEPAGE}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION
"LineTalk is a desktop tool for talking to line-based network services by
hand. From its main window you listen on a TCP port and accept incoming
connections, or open a connection to a host and port; the ToSelf button does
both against the local machine so that two windows talk to each other.

Every connection gets its own window: typed lines are sent with CR LF, and
every line sent or received is shown, marked with its direction.")
set(CPACK_RESOURCE_FILE_LICENSE ${_lt_license})
# Values reach CPackConfig.cmake as written here: the description's line
# breaks and the regular expressions below are not parsed a second time.
set(CPACK_VERBATIM_VARIABLES YES)
set(CPACK_GENERATOR DEB)
# Release builds carry debug info; users of the package do not need it.
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${LINETALK_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${LINETALK_HOMEPAGE}")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The linker only sees the Qt libraries; the platform plugins that let a
# window open are merely recommended by libqt6gui6, so an install without
# recommends would start and die with "could not load the Qt platform plugin".
# OpenSSL is loaded when TLS is first used, not linked, so no tool finds it
# either; its package was renamed for the 64-bit time_t transition.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins, libssl3 | libssl3t64")
# TLS connections verify servers against the system's certificates, which
# ca-certificates provides; without it every public server is refused.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "qt6-wayland, ca-certificates")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# The source tarball (`cpack --config CPackSourceConfig.cmake`) leaves out
# what .gitignore leaves out. The patterns are anchored at the source
# directory, which may itself sit below a folder called build/.
set(CPACK_SOURCE_GENERATOR TGZ)
string(REGEX REPLACE "([][.^$*+?(){}|\\])" "\\\\\\1" _lt_root_re "${LineTalk_SOURCE_DIR}")
set(CPACK_SOURCE_IGNORE_FILES "^${_lt_root_re}/\\.git/")
foreach(_lt_ignored build/ "build-[^/]*/" "cmake-build-[^/]*/" "fuzz/corpus-work/" "_CPack_Packages/")
    list(APPEND CPACK_SOURCE_IGNORE_FILES "^${_lt_root_re}/${_lt_ignored}")
endforeach()
list(APPEND CPACK_SOURCE_IGNORE_FILES "\\.user$")

include(CPack)
