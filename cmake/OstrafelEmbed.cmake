# ostrafel_embed(<target> <symbol> <file>): links <file> into <target> read-only, without a copy at
# run time. C++ sees it through OSTRAFEL_DECLARE_RESOURCE(<symbol>) from util/resource.hpp.
function(ostrafel_embed target symbol file)
  get_filename_component(abs ${file} ABSOLUTE)
  set(asm ${CMAKE_CURRENT_BINARY_DIR}/embed_${symbol}.S)
  file(WRITE ${asm}.in
"    .section .rodata.ostrafel_res_${symbol},\"a\",@progbits
    .balign 16
    .global ostrafel_res_${symbol}_begin
    .global ostrafel_res_${symbol}_end
ostrafel_res_${symbol}_begin:
    .incbin \"${abs}\"
ostrafel_res_${symbol}_end:
    .byte 0
    .section .note.GNU-stack,\"\",@progbits
")
  configure_file(${asm}.in ${asm} COPYONLY)
  set_source_files_properties(${asm} PROPERTIES OBJECT_DEPENDS ${abs})
  target_sources(${target} PRIVATE ${asm})
endfunction()

