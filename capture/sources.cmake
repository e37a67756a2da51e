# Sources of libqzfbc's capture half: the API and session, the KMS grab, pacing and GL import at
# the top; the X back ends in x11/ (their own list).
set(QZFBC_CAPTURE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/capture_api.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kms_grab.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pageflip.cpp
  ${CMAKE_CURRENT_LIST_DIR}/gl_import.cpp)
include(${CMAKE_CURRENT_LIST_DIR}/x11/sources.cmake OPTIONAL)
