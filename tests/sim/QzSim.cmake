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

set(QZSIM_BOARDS_DIR ${CMAKE_CURRENT_LIST_DIR}/boards)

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
  endforeach()
endfunction()
