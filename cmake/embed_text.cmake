# Writes a text file into a C++ header as a byte array, so any content (quotes, backslashes,
# ")" sequences, long lines) survives unchanged and no compiler limit on literal length applies.
# Usage: cmake -DINPUT=<file> -DOUTPUT=<header> -DNAME=<identifier> -P embed_text.cmake
foreach(var INPUT OUTPUT NAME)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "embed_text.cmake: ${var} is not set")
  endif()
endforeach()
if(NOT EXISTS "${INPUT}")
  message(FATAL_ERROR "embed_text.cmake: ${INPUT} does not exist")
endif()

file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
# Character literals rather than integers: bytes above 0x7f would narrow into a signed char.
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")

set(content "// Generated from ${INPUT} by cmake/embed_text.cmake; do not edit.
#pragma once

#include <string_view>

namespace tamberlind::embedded {

// One extra zero byte so an empty input still gives a valid array.
inline constexpr char ${NAME}_bytes[] = {
  ${bytes}'\\0'};

inline constexpr std::string_view ${NAME}{${NAME}_bytes, ${size}};

}  // namespace tamberlind::embedded
")

# Rewriting an unchanged header would recompile its users for nothing.
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
  if(old STREQUAL content)
    return()
  endif()
endif()
file(WRITE "${OUTPUT}" "${content}")
