# Turns a file into a C++ source that holds its bytes, at build time.
#   quorbel_embed(OUTPUT out.cpp INPUT file SYMBOL name)
# defines `extern const unsigned char name[]` and `extern const std::size_t name_size` (no trailing NUL counted).
function(quorbel_embed)
    cmake_parse_arguments(E "" "OUTPUT;INPUT;SYMBOL" "" ${ARGN})
    add_custom_command(
        OUTPUT ${E_OUTPUT}
        COMMAND ${CMAKE_COMMAND} -DINPUT=${E_INPUT} -DOUTPUT=${E_OUTPUT} -DSYMBOL=${E_SYMBOL}
                -P ${PROJECT_SOURCE_DIR}/cmake/EmbedFile.cmake
        DEPENDS ${E_INPUT} ${PROJECT_SOURCE_DIR}/cmake/EmbedFile.cmake
        COMMENT "Embedding ${E_INPUT}"
        VERBATIM)
endfunction()
