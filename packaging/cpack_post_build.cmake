# Run by cpack once the .deb is made (CPACK_POST_BUILD_SCRIPTS), before it
# is copied out. cpack writes the mode of each member of the .deb's outer ar
# archive (debian-binary, control.tar.gz, data.tar.gz) from the file it made,
# so from the builder's umask: 0600 under umask 077. Each mode field is set
# to 100644, what umask 022 gives, so that the package is the same bytes
# under any umask. Nothing else is touched; dd patches the bytes in place.
set(mode_file ${CPACK_TOPLEVEL_DIRECTORY}/lautomat-ar-mode)
file(WRITE ${mode_file} "100644  ")  # the field is 8 bytes, space-padded
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  if(NOT deb MATCHES "\\.deb$")
    continue()
  endif()
  file(SIZE ${deb} size)
  file(READ ${deb} magic LIMIT 8)
  if(NOT magic STREQUAL "!<arch>\n")
    message(FATAL_ERROR "${deb} is no ar archive")
  endif()
  # Each member: a 60-byte header (name 16, time 12, uid 6, gid 6, mode 8,
  # size 10, magic 2), its data, and one byte of padding after odd sizes.
  set(header 8)
  while(header LESS size)
    file(READ ${deb} fields OFFSET ${header} LIMIT 60)
    string(SUBSTRING "${fields}" 48 10 length)
    string(STRIP "${length}" length)
    if(NOT length MATCHES "^[0-9]+$")
      message(FATAL_ERROR "${deb}: no member size at byte ${header}")
    endif()
    math(EXPR at "${header} + 40")
    execute_process(
      COMMAND dd if=${mode_file} of=${deb} bs=1 seek=${at} count=8 conv=notrunc status=none
      RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR "${deb}: the member mode at byte ${at} could not be set")
    endif()
    math(EXPR header "${header} + 60 + ${length} + (${length} % 2)")
  endwhile()
endforeach()
file(REMOVE ${mode_file})
