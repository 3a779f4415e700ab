# Tests of textures, image loading and mipmaps (ostrafel_textures).
ostrafel_test(textures_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/image_fixtures.cpp
    ${CMAKE_CURRENT_LIST_DIR}/image_loader_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/mipmap_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/textures_manager_test.cpp
  LIBS ostrafel_textures PNG::PNG JPEG::JPEG PkgConfig::WEBP PkgConfig::ZSTD ZLIB::ZLIB)

# Hostile image files, in a program of their own so that its peak memory is theirs alone.
ostrafel_test(image_hostile_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/image_fixtures.cpp
    ${CMAKE_CURRENT_LIST_DIR}/image_hostile_test.cpp
  LIBS ostrafel_textures PNG::PNG JPEG::JPEG PkgConfig::WEBP PkgConfig::ZSTD ZLIB::ZLIB)

# The fuzz corpus, replayed with the same entry the fuzzer uses (any compiler).
ostrafel_test(image_fuzz_replay_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/image_fuzz_entry.cpp
    ${CMAKE_CURRENT_LIST_DIR}/image_fuzz_replay_test.cpp
  LIBS ostrafel_textures)
target_compile_definitions(image_fuzz_replay_tests PRIVATE
  OSTRAFEL_IMAGE_FUZZ_CORPUS="${CMAKE_CURRENT_LIST_DIR}/image_fuzz_corpus")

# libFuzzer target, only with clang and OSTRAFEL_FUZZ (src/renderer/textures.cmake then builds the
# decoders with coverage): tools/fuzz.sh builds and runs it.
if(OSTRAFEL_FUZZ AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  add_executable(image_fuzz ${CMAKE_CURRENT_LIST_DIR}/image_fuzz_entry.cpp
                            ${CMAKE_CURRENT_LIST_DIR}/image_fuzz_main.cpp)
  target_include_directories(image_fuzz PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_compile_options(image_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(image_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(image_fuzz PRIVATE ostrafel_textures)
endif()
