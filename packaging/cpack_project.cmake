# Read by cpack as it starts (CPACK_PROJECT_CONFIG_FILE). Every time stamp in
# the .deb is the time of the commit it is built from, so two builds of one
# commit are the same bytes; a SOURCE_DATE_EPOCH already set wins, and a tree
# outside git takes the release date.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  execute_process(
    COMMAND git -C "${CPACK_LAUTOMAT_SOURCE_DIR}" log -1 --format=%ct
    OUTPUT_VARIABLE commit_time
    OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE git_failed
    ERROR_QUIET)
  if(NOT git_failed EQUAL 0 OR NOT commit_time MATCHES "^[0-9]+$")
    set(commit_time ${CPACK_LAUTOMAT_RELEASE_EPOCH})
  endif()
  set(ENV{SOURCE_DATE_EPOCH} ${commit_time})
endif()
