# The renderer frame: pure planning tables, and pixels from lavapipe.
ostrafel_test(renderer_frame_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/frame_plan_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/frame_pixels_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/frame_lsan.cpp
  LIBS ostrafel_renderer)

# A real window under Xvfb (started and stopped by the test itself).
find_package(X11 REQUIRED)
ostrafel_test(renderer_window_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/frame_window_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/frame_lsan.cpp
  LIBS ostrafel_renderer PkgConfig::GLFW X11::X11)
