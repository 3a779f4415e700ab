# Tests of textures, image loading and mipmaps (ostrafel_textures).
ostrafel_test(textures_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/image_fixtures.cpp
    ${CMAKE_CURRENT_LIST_DIR}/image_loader_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/mipmap_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/textures_manager_test.cpp
  LIBS ostrafel_textures PNG::PNG JPEG::JPEG PkgConfig::WEBP PkgConfig::ZSTD)
