# The example of a manual page (between .EX and .EE, "\e" for a backslash)
# is the example program, byte for byte.
#   PAGE     the manual page
#   PROGRAM  the example's source
file(READ "${PAGE}" page)
file(READ "${PROGRAM}" program)
string(FIND "${page}" "\n.EX\n" from)
string(FIND "${page}" "\n.EE\n" to)
if(from EQUAL -1 OR to EQUAL -1)
  message(FATAL_ERROR "${PAGE} has no .EX/.EE block")
endif()
math(EXPR from "${from} + 5")
math(EXPR length "${to} + 1 - ${from}")
string(SUBSTRING "${page}" ${from} ${length} example)
string(REPLACE "\\e" "\\" example "${example}")
if(NOT example STREQUAL program)
  message(FATAL_ERROR "the example in ${PAGE} differs from ${PROGRAM}")
endif()
