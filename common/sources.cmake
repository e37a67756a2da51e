# Sources of libqzfbc's shared half in common/: the 2D layer (driver2dutils/), device detection,
# syslog and trace markers.
set(QZFBC_COMMON_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/qzfbc_log.cpp
  ${CMAKE_CURRENT_LIST_DIR}/device_detect.cpp
  ${CMAKE_CURRENT_LIST_DIR}/gpuvis_trace.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dump/capture_dump.cpp
  ${CMAKE_CURRENT_LIST_DIR}/driver2dutils/drm_commands.cpp
  ${CMAKE_CURRENT_LIST_DIR}/driver2dutils/command_stream.cpp
  ${CMAKE_CURRENT_LIST_DIR}/driver2dutils/vamgr.cpp
  ${CMAKE_CURRENT_LIST_DIR}/driver2dutils/buffer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/driver2dutils/pieces.cpp
  ${CMAKE_CURRENT_LIST_DIR}/driver2dutils/copy_fill.cpp
  ${CMAKE_CURRENT_LIST_DIR}/driver2dutils/composite.cpp
  ${CMAKE_CURRENT_LIST_DIR}/driver2dutils/screen.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dump/enc_dump.cpp)
