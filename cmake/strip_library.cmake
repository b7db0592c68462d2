# Strips the installed plug-in as dh_strip strips a library: what is not
# needed to load and run it goes, with the .comment and .note sections that
# a plain strip keeps. Run by the install (install(CODE) in Install.cmake)
# when it strips: `cmake --install <dir> --strip`, and cpack's staging of the
# package. The strip program is the one of the library's architecture (the
# cross build's for armhf).
#
#   nporx_strip       the strip program
#   nporx_plugin_dir  the plug-in's folder, relative to the prefix or absolute
#                     (install_resource.cmake, included first, defines
#                     nporx_below_prefix)
if(nporx_strip STREQUAL "")
  message(FATAL_ERROR "nporx: no strip program was found when the build was configured")
endif()
nporx_below_prefix(nporx_plugin_full "${nporx_plugin_dir}")
set(nporx_stripped "$ENV{DESTDIR}${nporx_plugin_full}/nporx.so")
message(STATUS "Stripping: ${nporx_stripped}")
execute_process(
  COMMAND "${nporx_strip}" --strip-unneeded --remove-section=.comment --remove-section=.note "${nporx_stripped}"
  RESULT_VARIABLE nporx_strip_status)
if(NOT nporx_strip_status EQUAL 0)
  message(FATAL_ERROR "nporx: ${nporx_strip} failed on ${nporx_stripped}: ${nporx_strip_status}")
endif()
