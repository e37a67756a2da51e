# Sources of libqzfbc in codec/: the encode half.
set(QZFBC_CODEC_SOURCES
  # encode API, encoder object, identifiers, rate control, watermarks, statistics
  ${CMAKE_CURRENT_LIST_DIR}/encode_api.cpp
  ${CMAKE_CURRENT_LIST_DIR}/encoder_session.cpp
  ${CMAKE_CURRENT_LIST_DIR}/encoder_frames.cpp
  ${CMAKE_CURRENT_LIST_DIR}/encoder_common.cpp
  ${CMAKE_CURRENT_LIST_DIR}/identifiers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rate_control.cpp
  ${CMAKE_CURRENT_LIST_DIR}/watermark.cpp
  ${CMAKE_CURRENT_LIST_DIR}/statistics.cpp
  ${CMAKE_CURRENT_LIST_DIR}/parameter_sets.cpp
  # VA layer, bit writer, H.264
  ${CMAKE_CURRENT_LIST_DIR}/va/va_display.cpp
  ${CMAKE_CURRENT_LIST_DIR}/va/va_layer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/va/va_render.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bitstream/bitstream.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bitstream/h264_headers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/h264/h264_encoder.cpp
  # HEVC packed headers and encoder
  ${CMAKE_CURRENT_LIST_DIR}/bitstream/hevc_headers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hevc/hevc_encoder.cpp
)
