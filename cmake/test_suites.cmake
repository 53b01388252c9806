# Run after a test program is built: lists its GoogleTest suites and writes
# CTEST_FILE with one ctest entry per suite, named "<program>.<suite>".
#   TEST_EXECUTABLE  the test program
#   TEST_PROGRAM     its name, the prefix of the entries
#   TEST_DIRECTORY   the working directory of its runs
#   TEST_ENVIRONMENT more VAR=value for its runs, separated by "|" (may be empty)
#   CTEST_FILE       the file to write
execute_process(COMMAND "${TEST_EXECUTABLE}" --gtest_list_tests
                WORKING_DIRECTORY "${TEST_DIRECTORY}"
                OUTPUT_VARIABLE listing
                RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${TEST_EXECUTABLE} --gtest_list_tests failed: ${result}\n${listing}")
endif()

string(REPLACE "|" ";" environment "TZ=UTC|${TEST_ENVIRONMENT}")
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(content "")
foreach(line IN LISTS lines)
  # Suite lines start in the first column: "Suite." or "Prefix/Suite.  # comment".
  if(line MATCHES "^([^ #][^ ]*)\\.")
    set(suite "${CMAKE_MATCH_1}")
    set(name "${TEST_PROGRAM}.${suite}")
    string(APPEND content
      "add_test([==[${name}]==] [==[${TEST_EXECUTABLE}]==] [==[--gtest_filter=${suite}.*]==])\n"
      "set_tests_properties([==[${name}]==] PROPERTIES\n"
      "  WORKING_DIRECTORY [==[${TEST_DIRECTORY}]==] ENVIRONMENT [==[${environment}]==])\n")
  endif()
endforeach()
file(WRITE "${CTEST_FILE}" "${content}")
