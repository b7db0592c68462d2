# Installs the resource file Nporx: run by `cmake --install` and by cpack's
# staging install (install(CODE) in Install.cmake sets the nporx_* values).
#
#   nporx_resource_source  the file to install (data/Nporx)
#   nporx_plugin_dir       the plug-in's folder, relative to the prefix or absolute
#   nporx_resource_dir     the folder for Nporx, relative to the prefix or
#                          absolute; empty: the system's configuration folder,
#                          <sysconfdir>/nporx (/etc/nporx for the prefix /usr)
#
# Nporx belongs to the administrator: an existing file that differs from the
# one shipped is kept, and the shipped one is put beside it as Nporx.new.
# When Nporx does not lie in the plug-in's folder, a symbolic link Nporx
# beside nporx.so points at it, since the plug-in looks in its own folder.
# Included without nporx_resource_source, it only defines the functions.

function(nporx_below_prefix out dir)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  else()
    set(${out} "${CMAKE_INSTALL_PREFIX}/${dir}" PARENT_SCOPE)
  endif()
endfunction()

# The folder of Nporx for a prefix, placed as GNUInstallDirs places the
# system configuration folder.
function(nporx_configuration_dir out prefix)
  if(prefix MATCHES "^/(usr/?)?$")
    set(${out} /etc/nporx PARENT_SCOPE)
  elseif(prefix MATCHES "^/opt/")
    set(${out} "/etc${prefix}/nporx" PARENT_SCOPE)
  else()
    set(${out} "${prefix}/etc/nporx" PARENT_SCOPE)
  endif()
endfunction()

if(NOT DEFINED nporx_resource_source)
  return()
endif()

if(nporx_resource_dir STREQUAL "")
  nporx_configuration_dir(nporx_resource_full "${CMAKE_INSTALL_PREFIX}")
else()
  nporx_below_prefix(nporx_resource_full "${nporx_resource_dir}")
endif()
nporx_below_prefix(nporx_plugin_full "${nporx_plugin_dir}")
string(REGEX REPLACE "/+$" "" nporx_resource_full "${nporx_resource_full}")
string(REGEX REPLACE "/+$" "" nporx_plugin_full "${nporx_plugin_full}")

set(nporx_resource_file "${nporx_resource_full}/Nporx")
set(nporx_staged "$ENV{DESTDIR}${nporx_resource_file}")
file(MAKE_DIRECTORY "$ENV{DESTDIR}${nporx_resource_full}")
if(EXISTS "${nporx_staged}" AND NOT IS_SYMLINK "${nporx_staged}")
  file(SHA256 "${nporx_staged}" nporx_present)
  file(SHA256 "${nporx_resource_source}" nporx_shipped)
else()
  set(nporx_present "")
  set(nporx_shipped "-")
endif()
if(nporx_present STREQUAL nporx_shipped)
  message(STATUS "Up-to-date: ${nporx_staged}")
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${nporx_resource_file}")
elseif(nporx_present STREQUAL "")
  message(STATUS "Installing: ${nporx_staged}")
  file(COPY_FILE "${nporx_resource_source}" "${nporx_staged}")
  file(CHMOD "${nporx_staged}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${nporx_resource_file}")
else()
  message(STATUS "Keeping the changed ${nporx_staged}; the shipped one is ${nporx_staged}.new")
  file(COPY_FILE "${nporx_resource_source}" "${nporx_staged}.new")
  file(CHMOD "${nporx_staged}.new" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${nporx_resource_file}.new")
endif()

if(NOT nporx_resource_full STREQUAL nporx_plugin_full)
  set(nporx_link "${nporx_plugin_full}/Nporx")
  message(STATUS "Installing: $ENV{DESTDIR}${nporx_link} -> ${nporx_resource_file}")
  file(MAKE_DIRECTORY "$ENV{DESTDIR}${nporx_plugin_full}")
  file(CREATE_LINK "${nporx_resource_file}" "$ENV{DESTDIR}${nporx_link}" SYMBOLIC)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${nporx_link}")
endif()
