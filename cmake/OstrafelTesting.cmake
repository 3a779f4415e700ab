# CTest's limit for every test, the last catch of a hang: the tests' own limits
# (tests/support/time_limit.hpp) come first. Generous, for a slow machine kept busy by other work.
set(OSTRAFEL_TEST_TIMEOUT 900 CACHE STRING "Seconds CTest gives each test before ending it")

# ostrafel_test(<name> SOURCES ... LIBS ...): one GoogleTest program, its cases run by CTest.
function(ostrafel_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 300
                       PROPERTIES TIMEOUT ${OSTRAFEL_TEST_TIMEOUT})
endfunction()

# ostrafel_bench(<name> SOURCES ... LIBS ...): one Google Benchmark program (not run by CTest).
function(ostrafel_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark benchmark::benchmark_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/bench)
endfunction()

# ostrafel_bench_script(<name> <script.py> DEPENDS ...): a benchmark script run by hand, copied to
# the build folder as <name> with its @VARIABLES@ (the paths of the programs it runs) filled in.
function(ostrafel_bench_script name script)
  cmake_parse_arguments(S "" "" "DEPENDS" ${ARGN})
  file(READ ${CMAKE_CURRENT_SOURCE_DIR}/${script} text)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${script})
  string(CONFIGURE "${text}" text @ONLY)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/${name} CONTENT "${text}"
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
                        WORLD_EXECUTE)
  add_custom_target(${name} ALL DEPENDS ${S_DEPENDS} SOURCES ${script})
endfunction()

# _ostrafel_absolute(<out> <path>...): the paths, those relative taken from the calling folder.
function(_ostrafel_absolute out)
  set(paths)
  foreach(f IN LISTS ARGN)
    if(NOT IS_ABSOLUTE ${f})
      set(f ${CMAKE_CURRENT_SOURCE_DIR}/${f})
    endif()
    list(APPEND paths ${f})
  endforeach()
  set(${out} ${paths} PARENT_SCOPE)
endfunction()

# ostrafel_lua_test(<name> <file.lua>...): one CTest entry that runs the Lua files through the
# `ostrafel-lua-tests` runner (each file in a fresh state with every registered module; a file
# passes when it runs to its end). Relative paths are taken from the calling folder. The runner
# sets `arg[0]` to the file's path, so a test finds its fixtures beside itself.
function(ostrafel_lua_test name)
  if(NOT OSTRAFEL_BUILD_TESTS)
    return()
  endif()
  _ostrafel_absolute(files ${ARGN})
  add_test(NAME ${name} COMMAND ostrafel-lua-tests ${files})
  set_tests_properties(${name} PROPERTIES TIMEOUT ${OSTRAFEL_TEST_TIMEOUT})
endfunction()

# ostrafel_lua_app_test(<name> <folder>...): one CTest entry that runs each folder as the Lua
# application on the headless harness (`ostrafel-lua-tests --app`); a folder passes when it calls
# Exit within 600 frames and no error was logged. Relative folders are taken from the calling
# folder.
function(ostrafel_lua_app_test name)
  if(NOT OSTRAFEL_BUILD_TESTS)
    return()
  endif()
  _ostrafel_absolute(folders ${ARGN})
  add_test(NAME ${name} COMMAND ostrafel-lua-tests --app ${folders})
  set_tests_properties(${name} PROPERTIES TIMEOUT ${OSTRAFEL_TEST_TIMEOUT})
endfunction()
