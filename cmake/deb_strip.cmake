# Run by cpack (CPACK_PRE_BUILD_SCRIPTS) on the files it staged for the
# Debian package, before it computes the dependencies and packs them: strips
# the library as dh_strip does, which also drops the .comment and .note
# sections that a plain strip keeps. The strip program is the one of the
# library's architecture (the cross build's for armhf).
foreach(library IN LISTS CPACK_NPORX_STRIP_FILES)
  set(staged "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/${library}")
  if(NOT EXISTS "${staged}")
    message(FATAL_ERROR "nporx: ${library} is not among the staged files (${CPACK_TEMPORARY_INSTALL_DIRECTORY})")
  endif()
  execute_process(
    COMMAND "${CPACK_NPORX_STRIP}" --strip-unneeded --remove-section=.comment --remove-section=.note "${staged}"
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "nporx: ${CPACK_NPORX_STRIP} failed on ${staged}: ${status}")
  endif()
endforeach()
