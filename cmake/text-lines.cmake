# A text as a CMake list of its lines and back. CMake takes ";" for the end of
# a list's element and "[" and "]" as brackets that hold one; in the list
# they stand as these marks, which no text of the project holds.
set(TRIMTOOL_SEMICOLON "<:semicolon:>")
set(TRIMTOOL_OPEN_BRACKET "<:openbracket:>")
set(TRIMTOOL_CLOSE_BRACKET "<:closebracket:>")

function(trimtool_lines_of text out)
  string(REPLACE ";" "${TRIMTOOL_SEMICOLON}" text "${text}")
  string(REPLACE "[" "${TRIMTOOL_OPEN_BRACKET}" text "${text}")
  string(REPLACE "]" "${TRIMTOOL_CLOSE_BRACKET}" text "${text}")
  string(REPLACE "\r\n" "\n" text "${text}")
  string(REGEX REPLACE "\n$" "" text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  set(${out} "${lines}" PARENT_SCOPE)
endfunction()

# Text built from the lines of trimtool_lines_of, with the marks made the
# characters again.
function(trimtool_decoded text out)
  string(REPLACE "${TRIMTOOL_SEMICOLON}" ";" text "${text}")
  string(REPLACE "${TRIMTOOL_OPEN_BRACKET}" "[" text "${text}")
  string(REPLACE "${TRIMTOOL_CLOSE_BRACKET}" "]" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()
