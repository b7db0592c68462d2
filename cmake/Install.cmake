# Installation of the plug-in, the Debian packages and the package test.
#
# System install (the default, prefix /usr):
#   /usr/lib/mozilla/plugins/nporx.so   where X11 NPAPI browsers look for plug-ins
#   /etc/nporx/Nporx                    the default resource file, the
#                                       administrator's to change (a conffile
#                                       of the package)
#   /usr/lib/mozilla/plugins/Nporx      a symbolic link to it: the plug-in
#                                       searches its own folder
# (the configuration folder follows the prefix as GNUInstallDirs places it:
# <prefix>/etc/nporx for other prefixes). The engine's folder
# /usr/lib/ORXClient is left to the engine.
# Per-user install (-DNPORX_USER_INSTALL=ON):
#   $HOME/.mozilla/plugins/nporx.so and, beside it, $HOME/.mozilla/plugins/Nporx
#   (the plug-in searches its own folder for the resource file).
# NPORX_PLUGIN_DIR and NPORX_RESOURCE_DIR override either folder; relative
# values are taken below the install prefix.
#
# Only the plug-in and its resource file are installed: the host and the
# stand-in engine are test tools.

# The plug-in is useful only where browsers look for it, so a build that did
# not choose a prefix installs into /usr rather than /usr/local.
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX /usr CACHE PATH "Install path prefix" FORCE)
endif()

option(NPORX_USER_INSTALL "Install into the current user's ~/.mozilla/plugins instead of the system folders" OFF)
set(NPORX_PLUGIN_DIR "" CACHE STRING
  "Folder for nporx.so (empty: lib/mozilla/plugins below the prefix, or ~/.mozilla/plugins for a user install)")
set(NPORX_RESOURCE_DIR "" CACHE STRING
  "Folder for the resource file Nporx (empty: the configuration folder, /etc/nporx for the prefix /usr, or beside the plug-in for a user install)")

if(NPORX_USER_INSTALL)
  if(NOT DEFINED ENV{HOME} OR "$ENV{HOME}" STREQUAL "")
    message(FATAL_ERROR "NPORX_USER_INSTALL needs HOME to name the user's home folder")
  endif()
  set(nporx_default_plugin_dir "$ENV{HOME}/.mozilla/plugins")
else()
  set(nporx_default_plugin_dir lib/mozilla/plugins)
endif()
if(NPORX_PLUGIN_DIR)
  set(nporx_plugin_dir "${NPORX_PLUGIN_DIR}")
else()
  set(nporx_plugin_dir "${nporx_default_plugin_dir}")
endif()
if(NPORX_RESOURCE_DIR)
  set(nporx_resource_dir "${NPORX_RESOURCE_DIR}")
elseif(NPORX_USER_INSTALL)
  set(nporx_resource_dir "${nporx_plugin_dir}")
else()
  # decided at install time from the prefix (cmake/install_resource.cmake)
  set(nporx_resource_dir "")
endif()

# The installed library is built with the hardening Debian asks of the
# libraries it ships: fortified libc calls (which need the optimiser, so not
# in Debug builds) and a read-only GOT resolved at load time. Sanitizer
# builds are never installed and carry their own checks.
if(NOT NPORX_SANITIZE)
  set(nporx_optimised $<OR:$<CONFIG:Release>,$<CONFIG:RelWithDebInfo>,$<CONFIG:MinSizeRel>>)
  target_compile_options(nporx_objects PRIVATE
    $<${nporx_optimised}:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>)
  target_link_options(nporx PRIVATE -Wl,-z,relro,-z,now)
endif()

# A shared library is not a program: 0644, as Debian installs them.
set(nporx_file_permissions OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
# The library is installed as built, with its symbols and debug information;
# `cmake --install <dir> --strip` (and the package, which installs so) strips
# it as Debian strips libraries (cmake/strip_library.cmake) instead of the
# plain strip of install(TARGETS).
install(FILES "$<TARGET_FILE:nporx>"
  DESTINATION "${nporx_plugin_dir}" COMPONENT plugin
  PERMISSIONS ${nporx_file_permissions})
install(CODE "
  set(nporx_resource_source [[${PROJECT_SOURCE_DIR}/data/Nporx]])
  set(nporx_plugin_dir [[${nporx_plugin_dir}]])
  set(nporx_resource_dir [[${nporx_resource_dir}]])
  include([[${PROJECT_SOURCE_DIR}/cmake/install_resource.cmake]])
  if(CMAKE_INSTALL_DO_STRIP)
    set(nporx_strip [[${CMAKE_STRIP}]])
    include([[${PROJECT_SOURCE_DIR}/cmake/strip_library.cmake]])
  endif()
" COMPONENT plugin)

include("${PROJECT_SOURCE_DIR}/cmake/install_resource.cmake")
foreach(dir nporx_plugin_dir nporx_resource_dir)
  if("${${dir}}" STREQUAL "")
    nporx_configuration_dir(${dir}_shown "${CMAKE_INSTALL_PREFIX}")
  elseif(IS_ABSOLUTE "${${dir}}")
    set(${dir}_shown "${${dir}}")
  else()
    set(${dir}_shown "${CMAKE_INSTALL_PREFIX}/${${dir}}")
  endif()
endforeach()
message(STATUS "nporx: plug-in installs into ${nporx_plugin_dir_shown}, resource file into ${nporx_resource_dir_shown}")

# `cmake --build <dir> --target uninstall` removes what the last install
# into this build's destinations wrote (install_manifest.txt).
file(WRITE "${CMAKE_BINARY_DIR}/nporx_uninstall.cmake" [=[
set(manifest "${CMAKE_CURRENT_LIST_DIR}/install_manifest.txt")
if(NOT EXISTS "${manifest}")
  message(FATAL_ERROR "nothing to uninstall: ${manifest} is missing (run the install first)")
endif()
file(STRINGS "${manifest}" installed)
foreach(path IN LISTS installed)
  set(target "$ENV{DESTDIR}${path}")
  if(EXISTS "${target}" OR IS_SYMLINK "${target}")
    message(STATUS "Removing ${target}")
    file(REMOVE "${target}")
  endif()
endforeach()
]=])
add_custom_target(uninstall
  COMMAND ${CMAKE_COMMAND} -P "${CMAKE_BINARY_DIR}/nporx_uninstall.cmake"
  COMMENT "Removing the installed nporx files"
  VERBATIM)

# ---------------------------------------------------------------------------
# Debian package: one per architecture, nporx_<version>_<arch>.deb.

# A package places the plug-in below /usr and its resource file in
# /etc/nporx, and the browser that loads it has no sanitizer runtime: other
# builds make none, and their `package` target says why.
if(NPORX_USER_INSTALL OR IS_ABSOLUTE "${nporx_plugin_dir}" OR NPORX_RESOURCE_DIR)
  set(nporx_no_package "a per-user layout or another folder (NPORX_USER_INSTALL, an absolute NPORX_PLUGIN_DIR, NPORX_RESOURCE_DIR) is not packaged")
elseif(NPORX_SANITIZE)
  set(nporx_no_package "a sanitizer build (NPORX_SANITIZE) is not packaged: a browser loads its library only with the sanitizer runtimes loaded first")
endif()
if(DEFINED nporx_no_package)
  message(STATUS "nporx: no Debian package: ${nporx_no_package}")
  # A folder that made packages before keeps CPack's configuration, and
  # CMake reserves the target's name while that is there.
  file(REMOVE ${CMAKE_BINARY_DIR}/CPackConfig.cmake ${CMAKE_BINARY_DIR}/CPackSourceConfig.cmake)
  add_custom_target(package
    COMMAND ${CMAKE_COMMAND} -E echo "nporx: this build makes no package: ${nporx_no_package}"
    COMMAND ${CMAKE_COMMAND} -E false
    VERBATIM)
  return()
endif()

# The package's changelog must name the version it is built as: a version
# raised in project() needs its entry at the top of data/debian/changelog
# first, else the package would describe an older release.
file(STRINGS "${PROJECT_SOURCE_DIR}/data/debian/changelog" nporx_changelog_heads
  REGEX "^[a-z0-9][a-z0-9.+-]* \\(")
list(GET nporx_changelog_heads 0 nporx_changelog_head)
if(NOT nporx_changelog_head MATCHES "^nporx \\(([^)]+)\\)")
  message(FATAL_ERROR "nporx: data/debian/changelog does not begin with an entry of nporx: ${nporx_changelog_head}")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "nporx: the version is ${PROJECT_VERSION} (project() in CMakeLists.txt), but the latest entry of data/debian/changelog is ${CMAKE_MATCH_1}: add an entry for ${PROJECT_VERSION} at its top")
endif()

if(DEFINED NPORX_DEB_ARCHITECTURE)
  set(nporx_deb_arch "${NPORX_DEB_ARCHITECTURE}")
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(nporx_deb_arch amd64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set(nporx_deb_arch arm64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
  set(nporx_deb_arch armhf)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^i[3-6]86$")
  set(nporx_deb_arch i386)
else()
  set(nporx_deb_arch "${CMAKE_SYSTEM_PROCESSOR}")
endif()

# What a Debian package ships besides the plug-in's files: the copyright
# file and the changelog, under /usr/share/doc/nporx, and the lintian
# overrides (each with its reason) under /usr/share/lintian. They are their
# own component, left out of a plain install, which installs only the plug-in.
# The changelog is compressed as dh_compress does (gzip -9n: no name and no
# time stamp in the header, so the same text gives the same bytes).
find_program(NPORX_GZIP gzip)
set(nporx_deb_dir "${CMAKE_BINARY_DIR}/debian")
configure_file("${PROJECT_SOURCE_DIR}/data/debian/changelog" "${nporx_deb_dir}/changelog" COPYONLY)
if(NPORX_GZIP)
  execute_process(COMMAND "${NPORX_GZIP}" -9nc "${nporx_deb_dir}/changelog"
    OUTPUT_FILE "${nporx_deb_dir}/changelog.gz"
    RESULT_VARIABLE nporx_gzip_status)
  if(NOT nporx_gzip_status EQUAL 0)
    message(FATAL_ERROR "nporx: gzip could not compress ${nporx_deb_dir}/changelog")
  endif()
else()
  message(WARNING "nporx: no gzip, so no Debian package can be made")
  return()
endif()
install(FILES "${PROJECT_SOURCE_DIR}/data/debian/copyright" "${nporx_deb_dir}/changelog.gz"
  DESTINATION share/doc/nporx COMPONENT deb EXCLUDE_FROM_ALL
  PERMISSIONS ${nporx_file_permissions})
install(FILES "${PROJECT_SOURCE_DIR}/data/debian/lintian-overrides"
  DESTINATION share/lintian/overrides RENAME nporx COMPONENT deb EXCLUDE_FROM_ALL
  PERMISSIONS ${nporx_file_permissions})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME nporx)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "nporx")
set(CPACK_PACKAGE_CONTACT "nporx developers <dev@nporx.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "browser plug-in that starts ORX remote sessions")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Only the plug-in's own files and the package's documents go into the package.
set(CPACK_INSTALL_CMAKE_PROJECTS
  "${CMAKE_BINARY_DIR};${PROJECT_NAME};plugin;/"
  "${CMAKE_BINARY_DIR};${PROJECT_NAME};deb;/")
# cpack stages the files with the install's stripping on, which strips the
# library as `cmake --install <dir> --strip` does: the same bytes.
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME "nporx_${PROJECT_VERSION}_${nporx_deb_arch}.deb")
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "${nporx_deb_arch}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SECTION web)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The summary above is the first line of the package description.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "nporx.so is an NPAPI plug-in for X11 browsers built on the Xt toolkit. It
handles documents of type application/x-orx: it saves the connection file
and starts the session engine orxeng with it, in a window of its own or
embedded in the page, and keeps sessions running across pages.
.
The session engine itself is not part of this package.")
# The dependencies (libc6, libx11-6, libxt6, and whatever else the library
# comes to link) are read from the library itself: dpkg-shlibdeps resolves
# them against the installed libraries of the library's own architecture, so
# the cross build gets the armhf ones. Where a library's package has no
# symbols file, its shlibs file would ask the build system's version: the
# table data/debian/shlibs-floors gives the lowest one that has what the
# plug-in takes, as dpkg-shlibdeps's debian/shlibs.local (written by
# cmake/deb_shlibs.cmake). The package tests check the list against the
# oldest system the package is for (data/debian/baseline).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
list(APPEND CPACK_PRE_BUILD_SCRIPTS "${PROJECT_SOURCE_DIR}/cmake/deb_shlibs.cmake")
set(CPACK_NPORX_SHLIBS_FLOORS "${PROJECT_SOURCE_DIR}/data/debian/shlibs-floors")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The resource file lives in /etc, so the package stages with DESTDIR below
# the prefix /usr, and dpkg keeps an administrator's change to it across
# upgrades and removals (a conffile; a purge removes it).
set(CPACK_SET_DESTDIR ON)
file(WRITE "${nporx_deb_dir}/conffiles" "/etc/nporx/Nporx\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${nporx_deb_dir}/conffiles")
# The files' times in the package are the build date (cmake/Reproducible.cmake),
# unless cpack itself runs with SOURCE_DATE_EPOCH set.
file(WRITE "${nporx_deb_dir}/cpack_date.cmake" "if(\"\$ENV{SOURCE_DATE_EPOCH}\" STREQUAL \"\")
  set(ENV{SOURCE_DATE_EPOCH} ${NPORX_SOURCE_DATE_EPOCH})
endif()
")
set(CPACK_PROJECT_CONFIG_FILE "${nporx_deb_dir}/cpack_date.cmake")
include(CPack)

# ---------------------------------------------------------------------------
# Package tests: the package made with cpack from what the build made (never
# building: they run beside the suite's other tests), installed with dpkg
# into a scratch root and checked there; its symbols against the oldest
# system it is for; two builds in copies of their own compared byte for
# byte; what configuring refuses; a Release build of every program. Each
# works in folders of its own. Sanitizer builds are not packaged.
find_program(NPORX_DPKG_DEB dpkg-deb)
if(NPORX_BUILD_TESTS AND NOT NPORX_SANITIZE AND NPORX_DPKG_DEB AND TARGET nporx-host)
  if(CMAKE_CROSSCOMPILING_EMULATOR)
    string(REPLACE ";" " " nporx_package_emulator "${CMAKE_CROSSCOMPILING_EMULATOR}")
  else()
    set(nporx_package_emulator "")
  endif()
  if(nporx_deb_arch STREQUAL "armhf")
    set(nporx_elf_kind "ELF 32-bit LSB shared object, ARM")
  elseif(nporx_deb_arch STREQUAL "amd64")
    set(nporx_elf_kind "ELF 64-bit LSB shared object, x86-64")
  else()
    set(nporx_elf_kind "ELF")
  endif()
  add_test(NAME package.deb
    COMMAND bash "${PROJECT_SOURCE_DIR}/tests/package/deb_test.sh"
      --cpack "${CMAKE_CPACK_COMMAND}"
      --build-dir "${CMAKE_BINARY_DIR}"
      --deb "${CMAKE_BINARY_DIR}/${CPACK_DEBIAN_FILE_NAME}"
      --arch "${nporx_deb_arch}"
      --version "${PROJECT_VERSION}"
      --elf "${nporx_elf_kind}"
      --built-so "$<TARGET_FILE:nporx>"
      --resource "${PROJECT_SOURCE_DIR}/data/Nporx"
      --debian "${PROJECT_SOURCE_DIR}/data/debian"
      --host "$<TARGET_FILE:nporx-host>"
      --emulator "${nporx_package_emulator}")
  set_tests_properties(package.deb PROPERTIES TIMEOUT 300)
  add_test(NAME package.symbols
    COMMAND bash "${PROJECT_SOURCE_DIR}/tests/package/symbols_test.sh"
      --cpack "${CMAKE_CPACK_COMMAND}"
      --build-dir "${CMAKE_BINARY_DIR}"
      --arch "${nporx_deb_arch}"
      --baseline "${PROJECT_SOURCE_DIR}/data/debian/baseline"
      --floors "${PROJECT_SOURCE_DIR}/data/debian/shlibs-floors")
  set_tests_properties(package.symbols PROPERTIES TIMEOUT 300)
  # The two builds below compile on two processors each, which they take
  # from the tests ctest runs at once, and one at a time: together they
  # would hold every slot of a two-processor machine's run.
  add_test(NAME package.reproducible
    COMMAND bash "${PROJECT_SOURCE_DIR}/tests/package/reproducible_test.sh"
      --source "${PROJECT_SOURCE_DIR}"
      --deb-name "${CPACK_DEBIAN_FILE_NAME}"
      --build-type "${CMAKE_BUILD_TYPE}"
      --toolchain "${CMAKE_TOOLCHAIN_FILE}"
      --jobs 2)
  set_tests_properties(package.reproducible PROPERTIES TIMEOUT 900 PROCESSORS 2
    RESOURCE_LOCK nporx_package_builds)
  add_test(NAME package.configure
    COMMAND bash "${PROJECT_SOURCE_DIR}/tests/package/configure_test.sh"
      --source "${PROJECT_SOURCE_DIR}"
      --toolchain "${CMAKE_TOOLCHAIN_FILE}")
  set_tests_properties(package.configure PROPERTIES TIMEOUT 300)
  add_test(NAME package.release
    COMMAND bash "${PROJECT_SOURCE_DIR}/tests/package/release_build_test.sh"
      --source "${PROJECT_SOURCE_DIR}"
      --toolchain "${CMAKE_TOOLCHAIN_FILE}"
      --jobs 2)
  set_tests_properties(package.release PROPERTIES TIMEOUT 900 PROCESSORS 2
    RESOURCE_LOCK nporx_package_builds)
endif()
