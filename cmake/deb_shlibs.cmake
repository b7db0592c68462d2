# Run by cpack (CPACK_PRE_BUILD_SCRIPTS) before it runs dpkg-shlibdeps in its
# staging folder: writes the folder's debian/shlibs.local from the table
# CPACK_NPORX_SHLIBS_FLOORS ("soname package version functions..." a line),
# which dpkg-shlibdeps prefers to the installed shlibs files. Libraries that
# are not in the table keep what their symbols or shlibs files say, so a
# library the plug-in comes to link is picked up by itself.
file(STRINGS "${CPACK_NPORX_SHLIBS_FLOORS}" rows REGEX "^[^#]")
set(entries "")
foreach(row IN LISTS rows)
  string(REGEX REPLACE "[ \t]+" ";" fields "${row}")
  list(LENGTH fields count)
  if(count LESS 3)
    message(FATAL_ERROR "nporx: ${CPACK_NPORX_SHLIBS_FLOORS}: soname, package and version expected: ${row}")
  endif()
  list(GET fields 0 soname)
  list(GET fields 1 package)
  list(GET fields 2 version)
  # libfoo.so.N is "libfoo N" in a shlibs file.
  if(NOT soname MATCHES "^(.+)\\.so\\.([0-9.]+)$")
    message(FATAL_ERROR "nporx: ${CPACK_NPORX_SHLIBS_FLOORS}: no libNAME.so.N soname: ${soname}")
  endif()
  string(APPEND entries "${CMAKE_MATCH_1} ${CMAKE_MATCH_2} ${package} (>= ${version})\n")
endforeach()
file(WRITE "${CPACK_TEMPORARY_DIRECTORY}/debian/shlibs.local" "${entries}")
