# Writes OUTPUT: one C++ array holding the five clip images one after
# another, in clip order, nothing between them, clip 1 on a 16-byte boundary.
# Run at build time: cmake -DOUTPUT=... -DINPUTS="a;b;c;d;e" -P embed_clips.cmake
set(body "")
set(total 0)
foreach(input IN LISTS INPUTS)
  file(READ "${input}" hex HEX)
  string(LENGTH "${hex}" chars)
  math(EXPR total "${total} + ${chars} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," hex "${hex}")
  string(APPEND body "${hex}\n")
endforeach()
file(WRITE "${OUTPUT}.tmp"
"// Generated from the committed clip images; do not edit.\n"
"#include <cstdint>\n"
"extern const std::uint8_t kLautomatClipImages[${total}];\n"
"alignas(16) const std::uint8_t kLautomatClipImages[${total}] = {\n${body}};\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
