# The same sources give the same bytes, whatever folder they are built in and
# whenever: the library and the Debian package carry no build path and no
# clock reading.
#
# The date the build stamp and the package's file times show is, in order:
#   SOURCE_DATE_EPOCH from the environment (seconds since 1970, UTC);
#   the time of the last commit, when the sources are a git checkout;
#   the date of the latest entry of data/debian/changelog.
# The chosen value is exported to this configure run, so that string(TIMESTAMP)
# and everything it starts see it, and handed to cpack (NPORX_SOURCE_DATE_EPOCH).

if(DEFINED ENV{SOURCE_DATE_EPOCH} AND NOT "$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
  set(NPORX_SOURCE_DATE_EPOCH "$ENV{SOURCE_DATE_EPOCH}")
  set(nporx_date_origin "SOURCE_DATE_EPOCH")
else()
  set(NPORX_SOURCE_DATE_EPOCH "")
  find_program(NPORX_GIT git)
  if(NPORX_GIT AND EXISTS "${PROJECT_SOURCE_DIR}/.git")
    execute_process(COMMAND "${NPORX_GIT}" -C "${PROJECT_SOURCE_DIR}" log -1 --format=%ct
      OUTPUT_VARIABLE nporx_commit_time OUTPUT_STRIP_TRAILING_WHITESPACE
      RESULT_VARIABLE nporx_git_status ERROR_QUIET)
    if(nporx_git_status EQUAL 0 AND nporx_commit_time MATCHES "^[0-9]+$")
      set(NPORX_SOURCE_DATE_EPOCH "${nporx_commit_time}")
      set(nporx_date_origin "the last commit")
    endif()
  endif()
  if(NPORX_SOURCE_DATE_EPOCH STREQUAL "")
    # The trailer line " -- name <address>  Day, DD Mon YYYY HH:MM:SS +ZZZZ"
    # of the first entry; date(1) turns it into seconds.
    file(STRINGS "${PROJECT_SOURCE_DIR}/data/debian/changelog" nporx_trailers REGEX "^ -- ")
    list(GET nporx_trailers 0 nporx_trailer)
    string(REGEX REPLACE "^ -- .*>  " "" nporx_changelog_date "${nporx_trailer}")
    execute_process(COMMAND date -u -d "${nporx_changelog_date}" +%s
      OUTPUT_VARIABLE nporx_changelog_time OUTPUT_STRIP_TRAILING_WHITESPACE
      RESULT_VARIABLE nporx_date_status ERROR_QUIET)
    if(nporx_date_status EQUAL 0 AND nporx_changelog_time MATCHES "^[0-9]+$")
      set(NPORX_SOURCE_DATE_EPOCH "${nporx_changelog_time}")
      set(nporx_date_origin "the changelog's latest entry")
    else()
      message(FATAL_ERROR "nporx: no build date: set SOURCE_DATE_EPOCH (the changelog's date \"${nporx_changelog_date}\" could not be read)")
    endif()
  endif()
  set(ENV{SOURCE_DATE_EPOCH} "${NPORX_SOURCE_DATE_EPOCH}")
endif()
string(TIMESTAMP NPORX_BUILD_TIME "%Y-%m-%d %H:%M:%S" UTC)
message(STATUS "nporx: build date ${NPORX_BUILD_TIME} UTC, from ${nporx_date_origin}")

# No build folder in the objects: the debug information, __FILE__ and with
# them the build id name the sources relative to the source folder (".")
# and the build folder ("build"). The build folder's map comes last, since it
# wins where the build folder lies inside the source folder.
add_compile_options(
  "-ffile-prefix-map=${PROJECT_SOURCE_DIR}=."
  "-ffile-prefix-map=${PROJECT_BINARY_DIR}=build")
