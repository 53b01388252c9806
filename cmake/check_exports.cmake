# Checks that a shared library exports exactly what its public header
# declares with MSGAPI_EXPORT, no more and no less.
#   LIBRARY  the shared library file
#   HEADER   the public header
#   NM       the nm program
file(READ "${HEADER}" header)
# Declarations on one line: "MSGAPI_EXPORT <type> <name>(" or "... <name>;".
string(REGEX MATCHALL "MSGAPI_EXPORT [^;(\n]*[ *][A-Za-z][A-Za-z_0-9]* *[(;]" decls "${header}")
set(declared "")
foreach(decl IN LISTS decls)
  # (A trailing ";" ends the list element, so it is gone here.)
  string(REGEX REPLACE ".*[ *]([A-Za-z][A-Za-z_0-9]*) *[(]?$" "\\1" name "${decl}")
  list(APPEND declared "${name}")
endforeach()
list(REMOVE_ITEM declared "")
list(REMOVE_DUPLICATES declared)
list(SORT declared)

execute_process(COMMAND "${NM}" -D --defined-only "${LIBRARY}"
                OUTPUT_VARIABLE listing RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${LIBRARY}")
endif()
string(REPLACE "\n" ";" lines "${listing}")
set(exported "")
foreach(line IN LISTS lines)
  # Functions and data of every kind, weak template code included. (A
  # sanitizer's hooks, "__asan..." and the like, are its run-time's.)
  if(line MATCHES "^[0-9a-f]+ [A-Za-z] ([^ ]+)$")
    set(name "${CMAKE_MATCH_1}")
    if(NOT name MATCHES "^__(asan|ubsan|sanitizer|odr_asan)")
      list(APPEND exported "${name}")
    endif()
  endif()
endforeach()
list(REMOVE_DUPLICATES exported)
list(SORT exported)

if(NOT declared STREQUAL exported)
  set(missing ${declared})
  list(REMOVE_ITEM missing ${exported})
  set(extra ${exported})
  list(REMOVE_ITEM extra ${declared})
  message(FATAL_ERROR "exports differ from the header\n  declared, not exported: ${missing}\n"
                      "  exported, not declared: ${extra}")
endif()
list(LENGTH declared n)
message(STATUS "${n} exports, as declared")
