# Helpers to run tests inside the simulated board machine (see README.md next to this file).
#
#   qz_sim_test(NAME <name> [BOARDS <description file or dir>...] COMMAND <cmd> [args...]
#               [LABELS <label>...] [ENVIRONMENT <VAR=value>...] [TIMEOUT <s>] [WORKING_DIRECTORY <dir>])
#     One CTest entry that runs the command under `qzsim run`. BOARDS are looked up relative to the
#     calling directory, then to tests/sim/boards; none means the default set. Labelled "sim".
#
#   qz_sim_gtest(TARGET <gtest target> TESTS <filter>... [BOARDS ...] [PREFIX <name>] [LABELS ...]
#                [ENVIRONMENT ...] [TIMEOUT <s>])
#     One entry per filter, "<PREFIX or TARGET>.<filter>", each a fresh process with --gtest_filter.
#     An entry whose filter selects no test fails instead of passing silently.
#
#   qz_sim_discover_tests(<gtest target> [BOARDS ...] [LABELS ...] [gtest_discover_tests options...])
#     gtest_discover_tests() with every discovered case run under `qzsim run` as its own entry
#     (discovery happens at test time, inside the simulation too).

include(GoogleTest)
set(QZSIM_BOARDS_DIR ${CMAKE_CURRENT_LIST_DIR}/boards)
set(QZSIM_EXECUTABLE ${CMAKE_BINARY_DIR}/bin/qzsim)

function(qz_sim_resolve_boards out)
  set(resolved)
  foreach(b ${ARGN})
    if(IS_ABSOLUTE ${b})
      list(APPEND resolved ${b})
    elseif(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${b})
      list(APPEND resolved ${CMAKE_CURRENT_SOURCE_DIR}/${b})
    elseif(EXISTS ${QZSIM_BOARDS_DIR}/${b})
      list(APPEND resolved ${QZSIM_BOARDS_DIR}/${b})
    else()
      message(FATAL_ERROR "qzsim: board description '${b}' not found")
    endif()
  endforeach()
  set(${out} ${resolved} PARENT_SCOPE)
endfunction()

function(qz_sim_test)
  cmake_parse_arguments(ARG "" "NAME;TIMEOUT;WORKING_DIRECTORY" "BOARDS;COMMAND;LABELS;ENVIRONMENT" ${ARGN})
  if(NOT ARG_NAME OR NOT ARG_COMMAND)
    message(FATAL_ERROR "qz_sim_test needs NAME and COMMAND")
  endif()
  qz_sim_resolve_boards(boards ${ARG_BOARDS})
  set(wd ${CMAKE_CURRENT_BINARY_DIR})
  if(ARG_WORKING_DIRECTORY)
    set(wd ${ARG_WORKING_DIRECTORY})
  endif()
  add_test(NAME ${ARG_NAME} COMMAND $<TARGET_FILE:qzsim> run ${boards} -- ${ARG_COMMAND}
           WORKING_DIRECTORY ${wd})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  set_tests_properties(${ARG_NAME} PROPERTIES LABELS "sim;${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT})
  if(ARG_ENVIRONMENT)
    set_tests_properties(${ARG_NAME} PROPERTIES ENVIRONMENT "${ARG_ENVIRONMENT}")
  endif()
endfunction()

function(qz_sim_gtest)
  cmake_parse_arguments(ARG "" "TARGET;PREFIX;TIMEOUT" "TESTS;BOARDS;LABELS;ENVIRONMENT" ${ARGN})
  if(NOT ARG_TARGET OR NOT ARG_TESTS)
    message(FATAL_ERROR "qz_sim_gtest needs TARGET and TESTS")
  endif()
  set(prefix ${ARG_TARGET})
  if(ARG_PREFIX)
    set(prefix ${ARG_PREFIX})
  endif()
  set(extra)
  foreach(opt TIMEOUT)
    if(ARG_${opt})
      list(APPEND extra ${opt} ${ARG_${opt}})
    endif()
  endforeach()
  foreach(t ${ARG_TESTS})
    qz_sim_test(NAME ${prefix}.${t} BOARDS ${ARG_BOARDS}
                COMMAND $<TARGET_FILE:${ARG_TARGET}> --gtest_filter=${t}
                LABELS ${ARG_LABELS} ENVIRONMENT ${ARG_ENVIRONMENT} ${extra})
    # With a pass expression CTest ignores the exit status, so failures and sanitizer reports
    # must be caught by the fail expression.
    set_tests_properties(${prefix}.${t} PROPERTIES
      PASS_REGULAR_EXPRESSION "\\[  PASSED  \\] [1-9]"
      FAIL_REGULAR_EXPRESSION "\\[  FAILED  \\]|ERROR: [A-Za-z]+Sanitizer|runtime error:")
  endforeach()
endfunction()

function(qz_sim_discover_tests target)
  set(one TEST_PREFIX TEST_SUFFIX TEST_FILTER TEST_LIST DISCOVERY_TIMEOUT WORKING_DIRECTORY XML_OUTPUT_DIR)
  cmake_parse_arguments(ARG "NO_PRETTY_TYPES;NO_PRETTY_VALUES" "${one}" "BOARDS;LABELS;PROPERTIES;EXTRA_ARGS" ${ARGN})
  qz_sim_resolve_boards(boards ${ARG_BOARDS})
  set(forward)
  foreach(opt ${one})
    if(DEFINED ARG_${opt})
      list(APPEND forward ${opt} ${ARG_${opt}})
    endif()
  endforeach()
  foreach(opt NO_PRETTY_TYPES NO_PRETTY_VALUES)
    if(ARG_${opt})
      list(APPEND forward ${opt})
    endif()
  endforeach()
  if(ARG_EXTRA_ARGS)
    list(APPEND forward EXTRA_ARGS ${ARG_EXTRA_ARGS})
  endif()
  set_property(TARGET ${target} PROPERTY CROSSCOMPILING_EMULATOR ${QZSIM_EXECUTABLE} run ${boards} --)
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST ${forward}
                       PROPERTIES LABELS "sim;${ARG_LABELS}" ${ARG_PROPERTIES})
endfunction()
