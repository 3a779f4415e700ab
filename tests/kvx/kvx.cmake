# Tests of the Lua host's state pieces and API bodies.
ostrafel_test(ostrafel_kvx_host_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/script_test.cpp ${CMAKE_CURRENT_LIST_DIR}/compression_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/color_test.cpp ${CMAKE_CURRENT_LIST_DIR}/pcall_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/load_module_test.cpp
  LIBS ostrafel_kvx_script ostrafel_kvx_api ZLIB::ZLIB)

# The Lua application screen headless, on the shared harness.
ostrafel_test(ostrafel_kvx_screen_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/screen_test.cpp ${CMAKE_CURRENT_LIST_DIR}/input_test.cpp
  LIBS ostrafel_kvx_harness)

# The example application (example_app/, grown as the API grows) behind the application object.
ostrafel_test(ostrafel_kvx_example_app_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/example_app_test.cpp
  LIBS ostrafel_kvx_harness)
target_compile_definitions(ostrafel_kvx_example_app_test PRIVATE
  OSTRAFEL_EXAMPLE_APP="${CMAKE_CURRENT_LIST_DIR}/example_app")

# The program with the example application under a private Xvfb with lavapipe.
find_package(X11 REQUIRED)
ostrafel_test(ostrafel_kvx_x11_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/kvx_x11_test.cpp LIBS X11::X11)
target_compile_definitions(ostrafel_kvx_x11_test PRIVATE OSTRAFEL_PROGRAM="$<TARGET_FILE:ostrafel>"
  OSTRAFEL_EXAMPLE_APP="${CMAKE_CURRENT_LIST_DIR}/example_app")
add_dependencies(ostrafel_kvx_x11_test ostrafel)
ostrafel_test(ostrafel_kvx_sub_script_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/sub_script_test.cpp
  LIBS ostrafel_kvx_sub_script)
ostrafel_test(ostrafel_kvx_sub_script_screen_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/sub_script_screen_test.cpp LIBS ostrafel_kvx_harness)
target_compile_definitions(ostrafel_kvx_sub_script_screen_test PRIVATE
  OSTRAFEL_EXAMPLE_APP="${CMAKE_CURRENT_LIST_DIR}/example_app")
ostrafel_test(ostrafel_kvx_sub_script_x11_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/sub_script_x11_test.cpp LIBS ostrafel_kvx_harness X11::X11)
target_compile_definitions(ostrafel_kvx_sub_script_x11_test PRIVATE
  OSTRAFEL_EXAMPLE_APP="${CMAKE_CURRENT_LIST_DIR}/example_app" OSTRAFEL_PROGRAM="$<TARGET_FILE:ostrafel>")
add_dependencies(ostrafel_kvx_sub_script_x11_test ostrafel)
