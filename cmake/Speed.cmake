# Product builds compile the program for size; the code whose speed the benchmarks hold stays at -O2. Release
# only: the test, checked, sanitizer and fuzz builds keep their own flags.
#   quorbel_size_optimised()      every target of the current folder and the folders below it at -Os (a macro:
#                                 add_compile_options in a function would hold in the function only)
#   quorbel_speed_optimised(TARGETS target... SOURCES file...)
#                                 these targets, or these sources of the current folder, at -O2 again
macro(quorbel_size_optimised)
    if(CMAKE_BUILD_TYPE STREQUAL "Release")
        add_compile_options(-Os)
    endif()
endmacro()

function(quorbel_speed_optimised)
    if(NOT CMAKE_BUILD_TYPE STREQUAL "Release")
        return()
    endif()
    cmake_parse_arguments(S "" "" "TARGETS;SOURCES" ${ARGN})
    foreach(target ${S_TARGETS})
        target_compile_options(${target} PRIVATE -O2)
    endforeach()
    if(S_SOURCES)
        set_property(SOURCE ${S_SOURCES} APPEND PROPERTY COMPILE_OPTIONS -O2)
    endif()
endfunction()
