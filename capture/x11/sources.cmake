# The X back ends of the capture half: change detection (Xlib, xcb, window tracker) and the xcb grab.
list(APPEND QZFBC_CAPTURE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/x_backends.cpp
  ${CMAKE_CURRENT_LIST_DIR}/x_common.cpp
  ${CMAKE_CURRENT_LIST_DIR}/xlib_damage.cpp
  ${CMAKE_CURRENT_LIST_DIR}/xcb_damage.cpp
  ${CMAKE_CURRENT_LIST_DIR}/window_tracker.cpp
  ${CMAKE_CURRENT_LIST_DIR}/xcb_grab.cpp)
