# The Lua host's state pieces: script loading and module registration (ostrafel_kvx_script) and
# the host API areas under api/ (ostrafel_kvx_api).

# Libraries of the built-in Lua modules that register_modules opens (see the opener table in
# script.cpp): a module adds its target here when it adds its opener there.
set(OSTRAFEL_LUA_MODULE_TARGETS lua_utf8 ostrafel_luasocket ostrafel_luacurl ostrafel_luazip)

add_library(ostrafel_kvx_script STATIC ${CMAKE_CURRENT_LIST_DIR}/script.cpp)
target_link_libraries(ostrafel_kvx_script PUBLIC ostrafel_lua ostrafel_util)
target_link_libraries(ostrafel_kvx_script PRIVATE ${OSTRAFEL_LUA_MODULE_TARGETS})

# Sub-scripts: their threads, states, messages and the list the main state keeps.
add_library(ostrafel_kvx_sub_script STATIC ${CMAKE_CURRENT_LIST_DIR}/sub_script.cpp)
target_link_libraries(ostrafel_kvx_sub_script PUBLIC ostrafel_kvx_script ostrafel_lua ostrafel_util Threads::Threads)

# The host state, the callbacks and every API area: one line per file, src/kvx/api/<area>.cpp.
add_library(ostrafel_kvx_api STATIC
  ${CMAKE_CURRENT_LIST_DIR}/host_state.cpp
  ${CMAKE_CURRENT_LIST_DIR}/callbacks.cpp
  ${CMAKE_CURRENT_LIST_DIR}/api/registration.cpp
  ${CMAKE_CURRENT_LIST_DIR}/api/color.cpp
  ${CMAKE_CURRENT_LIST_DIR}/api/compression.cpp
  ${CMAKE_CURRENT_LIST_DIR}/api/console.cpp
  ${CMAKE_CURRENT_LIST_DIR}/api/general.cpp
  ${CMAKE_CURRENT_LIST_DIR}/api/input.cpp
  ${CMAKE_CURRENT_LIST_DIR}/api/lua.cpp
  ${CMAKE_CURRENT_LIST_DIR}/api/sub_script.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sub_script_delivery.cpp
  ${CMAKE_CURRENT_LIST_DIR}/api/rendering.cpp
  ${CMAKE_CURRENT_LIST_DIR}/api/text.cpp
  ${CMAKE_CURRENT_LIST_DIR}/api/image_handle.cpp
  ${CMAKE_CURRENT_LIST_DIR}/api/paths.cpp
  ${CMAKE_CURRENT_LIST_DIR}/api/search_handle.cpp
  ${CMAKE_CURRENT_LIST_DIR}/api/window.cpp
  ${CMAKE_CURRENT_LIST_DIR}/api/clipboard.cpp)
target_link_libraries(ostrafel_kvx_api
  PUBLIC ostrafel_lua ostrafel_kvx_script ostrafel_kvx_sub_script ostrafel_screen ostrafel_batcher
         ostrafel_fonts ostrafel_textures ostrafel_platform ostrafel_util
  PRIVATE ZLIB::ZLIB PkgConfig::ICU_UC)

# The Lua application screen: the main state, launch, events, frames, restart and exit.
add_library(ostrafel_kvx STATIC ${CMAKE_CURRENT_LIST_DIR}/screen.cpp)
target_link_libraries(ostrafel_kvx PUBLIC ostrafel_kvx_api ostrafel_screen PRIVATE ostrafel_fonts)
