# The GPU frame: renderer set-up, uploads, the main pass and the blit (library ostrafel_renderer).
# The shader is GLSL compiled to SPIR-V here, validated, and linked into the library.
set(_shader_dir ${PROJECT_SOURCE_DIR}/resources/shader)
set(_spirv_out ${CMAKE_CURRENT_BINARY_DIR}/shader)
file(MAKE_DIRECTORY ${_spirv_out})

# ostrafel_spirv(<out var> <name> <source> [defines...])
function(ostrafel_spirv out name source)
  set(spv ${_spirv_out}/${name}.spv)
  set(defines)
  foreach(d IN LISTS ARGN)
    list(APPEND defines -D${d})
  endforeach()
  if(SPIRV_VAL)
    set(validate COMMAND ${SPIRV_VAL} --target-env vulkan1.3 ${spv})
  endif()
  add_custom_command(OUTPUT ${spv}
    COMMAND ${GLSLC} --target-env=vulkan1.3 -O ${defines} ${source} -o ${spv}
    ${validate}
    DEPENDS ${source}
    COMMENT "Compiling shader ${name}"
    VERBATIM)
  set(${out} ${spv} PARENT_SCOPE)
endfunction()

ostrafel_spirv(_main_vert main_vert ${_shader_dir}/main.vert)
ostrafel_spirv(_main_frag main_frag ${_shader_dir}/main.frag)
ostrafel_spirv(_main_frag_nu main_frag_nonuniform ${_shader_dir}/main.frag NONUNIFORM_INDEXING)
add_custom_target(ostrafel_renderer_shaders DEPENDS ${_main_vert} ${_main_frag} ${_main_frag_nu})

add_library(ostrafel_renderer STATIC
  ${CMAKE_CURRENT_LIST_DIR}/renderer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/frame_plan.cpp)
target_include_directories(ostrafel_renderer PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(ostrafel_renderer PUBLIC ostrafel_gfx ostrafel_batcher ostrafel_textures ostrafel_util)
add_dependencies(ostrafel_renderer ostrafel_renderer_shaders)
ostrafel_embed(ostrafel_renderer shader_main_vert ${_main_vert})
ostrafel_embed(ostrafel_renderer shader_main_frag ${_main_frag})
ostrafel_embed(ostrafel_renderer shader_main_frag_nonuniform ${_main_frag_nu})
