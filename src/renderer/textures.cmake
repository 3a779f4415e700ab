# Textures, image loading and mipmaps: the CPU side of every texture (library ostrafel_textures).
add_library(ostrafel_textures STATIC
  ${CMAKE_CURRENT_LIST_DIR}/textures.cpp
  ${CMAKE_CURRENT_LIST_DIR}/image_loader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/image_png.cpp
  ${CMAKE_CURRENT_LIST_DIR}/image_jpeg.cpp
  ${CMAKE_CURRENT_LIST_DIR}/image_webp.cpp
  ${CMAKE_CURRENT_LIST_DIR}/image_dds.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mipmap.cpp)
target_include_directories(ostrafel_textures PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(ostrafel_textures
  PUBLIC ostrafel_util
  PRIVATE ostrafel_worker_pool PNG::PNG JPEG::JPEG PkgConfig::WEBP PkgConfig::ZSTD)

if(OSTRAFEL_FUZZ AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  target_compile_options(ostrafel_textures PRIVATE -fsanitize=fuzzer-no-link,address,undefined)
endif()
