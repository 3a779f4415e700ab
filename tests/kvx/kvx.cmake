# Tests of the Lua host's state pieces and API bodies.
ostrafel_test(ostrafel_kvx_host_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/script_test.cpp ${CMAKE_CURRENT_LIST_DIR}/compression_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/color_test.cpp ${CMAKE_CURRENT_LIST_DIR}/pcall_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/load_module_test.cpp
  LIBS ostrafel_kvx_script ostrafel_kvx_api ZLIB::ZLIB PkgConfig::PCRE2)

# Drawing, text and image handles over a host record the tests make.
ostrafel_test(ostrafel_kvx_draw_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/drawing_test.cpp ${CMAKE_CURRENT_LIST_DIR}/text_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/image_handle_test.cpp
          ${PROJECT_SOURCE_DIR}/tests/textures/image_fixtures.cpp
  LIBS ostrafel_kvx_api ostrafel_resources PNG::PNG JPEG::JPEG PkgConfig::WEBP PkgConfig::ZSTD ZLIB::ZLIB)
# Files, console, window and clipboard areas; standard output is captured, so one program of their own.
ostrafel_test(ostrafel_kvx_files_console_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/search_handle_test.cpp ${CMAKE_CURRENT_LIST_DIR}/console_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/paths_test.cpp ${CMAKE_CURRENT_LIST_DIR}/general_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/window_api_test.cpp
  LIBS ostrafel_kvx_api)

# The Lua application screen headless, on the shared harness.
ostrafel_test(ostrafel_kvx_screen_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/screen_test.cpp ${CMAKE_CURRENT_LIST_DIR}/input_test.cpp
  LIBS ostrafel_kvx_harness)

# The drawing, text and image functions in the running screen, and their pixels on lavapipe.
ostrafel_test(ostrafel_kvx_drawing_screen_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/drawing_screen_test.cpp ${CMAKE_CURRENT_LIST_DIR}/drawing_pixels_test.cpp
          ${PROJECT_SOURCE_DIR}/tests/textures/image_fixtures.cpp ${OSTRAFEL_LSAN_SUPPRESSIONS}
  LIBS ostrafel_kvx_harness PNG::PNG JPEG::JPEG PkgConfig::WEBP PkgConfig::ZSTD ZLIB::ZLIB)

# The example application (example_app/, grown as the API grows) behind the application object.
ostrafel_test(ostrafel_kvx_example_app_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/example_app_test.cpp ${PROJECT_SOURCE_DIR}/tests/support/allocation_count.cpp
  LIBS ostrafel_kvx_harness)
target_compile_definitions(ostrafel_kvx_example_app_test PRIVATE
  OSTRAFEL_EXAMPLE_APP="${CMAKE_CURRENT_LIST_DIR}/example_app")

# The program with the example application under a private Xvfb with lavapipe.
ostrafel_test(ostrafel_kvx_x11_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/kvx_x11_test.cpp LIBS X11::X11)
target_compile_definitions(ostrafel_kvx_x11_test PRIVATE OSTRAFEL_PROGRAM="$<TARGET_FILE:ostrafel>"
  OSTRAFEL_EXAMPLE_APP="${CMAKE_CURRENT_LIST_DIR}/example_app"
  OSTRAFEL_TEST_APPS="${CMAKE_CURRENT_LIST_DIR}/apps")
add_dependencies(ostrafel_kvx_x11_test ostrafel)
ostrafel_test(ostrafel_kvx_sub_script_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/sub_script_test.cpp
  LIBS ostrafel_kvx_sub_script)
ostrafel_test(ostrafel_kvx_sub_script_screen_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/sub_script_screen_test.cpp LIBS ostrafel_kvx_harness)
target_compile_definitions(ostrafel_kvx_sub_script_screen_test PRIVATE
  OSTRAFEL_EXAMPLE_APP="${CMAKE_CURRENT_LIST_DIR}/example_app")
ostrafel_test(ostrafel_kvx_sub_script_x11_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/sub_script_x11_test.cpp LIBS X11::X11)
target_compile_definitions(ostrafel_kvx_sub_script_x11_test PRIVATE
  OSTRAFEL_EXAMPLE_APP="${CMAKE_CURRENT_LIST_DIR}/example_app" OSTRAFEL_PROGRAM="$<TARGET_FILE:ostrafel>")
add_dependencies(ostrafel_kvx_sub_script_x11_test ostrafel)

# What the example application draws: headless, and as the program shows it under Xvfb.
ostrafel_test(ostrafel_kvx_example_drawing_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/example_drawing_test.cpp ${PROJECT_SOURCE_DIR}/tests/textures/image_fixtures.cpp
  LIBS ostrafel_kvx_harness PNG::PNG JPEG::JPEG PkgConfig::WEBP PkgConfig::ZSTD ZLIB::ZLIB)
target_compile_definitions(ostrafel_kvx_example_drawing_test PRIVATE
  OSTRAFEL_EXAMPLE_APP="${CMAKE_CURRENT_LIST_DIR}/example_app")
ostrafel_test(ostrafel_kvx_example_x11_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/example_app_x11_test.cpp ${PROJECT_SOURCE_DIR}/tests/textures/image_fixtures.cpp
  LIBS X11::X11 PNG::PNG JPEG::JPEG PkgConfig::WEBP PkgConfig::ZSTD ZLIB::ZLIB)
target_compile_definitions(ostrafel_kvx_example_x11_test PRIVATE
  OSTRAFEL_EXAMPLE_APP="${CMAKE_CURRENT_LIST_DIR}/example_app" OSTRAFEL_PROGRAM="$<TARGET_FILE:ostrafel>")
add_dependencies(ostrafel_kvx_example_x11_test ostrafel)
# The files, console, window and clipboard functions in a running Lua application.
ostrafel_test(ostrafel_kvx_files_window_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/files_window_harness_test.cpp
  LIBS ostrafel_kvx_harness)

# The window and clipboard functions on a real window under a private Xvfb.
ostrafel_test(ostrafel_kvx_window_x11_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/window_x11_test.cpp
  LIBS ostrafel_kvx_harness ostrafel_app PkgConfig::GLFW X11::X11)
