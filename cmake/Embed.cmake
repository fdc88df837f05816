# kelva_embed(<target> <folder> <tree-name>)
# Turns every file of <folder> into a byte array of a generated source and makes a static
# library <target> that defines `kelva::embed::<tree-name>()`, a read-only file tree.
function(kelva_embed target dir tree)
  file(GLOB _files CONFIGURE_DEPENDS LIST_DIRECTORIES false ${dir}/*)
  list(SORT _files)
  set(_out ${CMAKE_BINARY_DIR}/embed/${tree}.cpp)
  add_custom_command(
    OUTPUT ${_out}
    COMMAND ${CMAKE_COMMAND} -DOUT=${_out} -DTREE=${tree} "-DFILES=${_files}"
            -P ${CMAKE_SOURCE_DIR}/cmake/EmbedGen.cmake
    DEPENDS ${_files} ${CMAKE_SOURCE_DIR}/cmake/EmbedGen.cmake
    COMMENT "Embedding ${tree} (${dir})"
    VERBATIM)
  add_library(${target} STATIC ${_out})
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR}/src)
endfunction()
