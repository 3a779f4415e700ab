# The renderer frame: pure planning tables, and pixels from lavapipe.
ostrafel_test(renderer_frame_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/frame_plan_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/frame_pixels_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/frame_lsan.cpp
  LIBS ostrafel_renderer)
