# lautomat_release_epoch(OUT DATE): the seconds since 1970 at noon UTC of
# DATE (YYYY-MM-DD), for formatting it with string(TIMESTAMP) and as the
# package's time stamps when there is no commit to take them from.
function(lautomat_release_epoch out date)
  if(NOT date MATCHES "^([0-9][0-9][0-9][0-9])-([0-9][0-9])-([0-9][0-9])$")
    message(FATAL_ERROR "'${date}' is not a date of the form YYYY-MM-DD")
  endif()
  # "1" in front, so that a leading zero is not read as anything but decimal.
  math(EXPR y "1${CMAKE_MATCH_1} - 10000")
  math(EXPR m "1${CMAKE_MATCH_2} - 100")
  math(EXPR d "1${CMAKE_MATCH_3} - 100")
  # Days since 1970-01-01 in the Gregorian calendar, counting years from
  # March so that the leap day comes last.
  if(m LESS_EQUAL 2)
    math(EXPR y "${y} - 1")
    math(EXPR m "${m} + 9")
  else()
    math(EXPR m "${m} - 3")
  endif()
  math(EXPR era "${y} / 400")
  math(EXPR yoe "${y} - ${era} * 400")
  math(EXPR doy "(153 * ${m} + 2) / 5 + ${d} - 1")
  math(EXPR doe "${yoe} * 365 + ${yoe} / 4 - ${yoe} / 100 + ${doy}")
  math(EXPR days "${era} * 146097 + ${doe} - 719468")
  math(EXPR epoch "${days} * 86400 + 43200")
  set(${out} ${epoch} PARENT_SCOPE)
endfunction()

# lautomat_format_epoch(OUT EPOCH FORMAT): string(TIMESTAMP) of EPOCH in UTC.
function(lautomat_format_epoch out epoch format)
  set(saved "$ENV{SOURCE_DATE_EPOCH}")
  set(ENV{SOURCE_DATE_EPOCH} ${epoch})
  string(TIMESTAMP text "${format}" UTC)
  set(ENV{SOURCE_DATE_EPOCH} "${saved}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()
