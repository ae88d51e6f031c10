# The application's icon files, rendered at build time from icons/quorbel.svg: the files that the configuration's
# bundle icon list names (under ${CMAKE_BINARY_DIR}, e.g. icons/32x32.png) and the 32 x 32 RGBA window icon that
# the program carries (window-icon.rgba, embedded as quorbel_window_icon).
find_program(RSVG_CONVERT rsvg-convert REQUIRED)
find_package(Python3 REQUIRED COMPONENTS Interpreter)

set(QUORBEL_ICON_SVG ${PROJECT_SOURCE_DIR}/icons/quorbel.svg)
file(READ ${QUORBEL_CONFIG} quorbel_config_text)
set(quorbel_icon_files)
string(JSON quorbel_icon_count ERROR_VARIABLE quorbel_icon_error LENGTH "${quorbel_config_text}" bundle icons)
if(NOT quorbel_icon_error)
    math(EXPR quorbel_icon_last "${quorbel_icon_count} - 1")
    foreach(index RANGE ${quorbel_icon_last})
        string(JSON name GET "${quorbel_config_text}" bundle icons ${index})
        list(APPEND quorbel_icon_files ${CMAKE_BINARY_DIR}/${name})
    endforeach()
endif()
set(QUORBEL_WINDOW_ICON ${CMAKE_BINARY_DIR}/window-icon.rgba)

add_custom_command(
    OUTPUT ${quorbel_icon_files} ${QUORBEL_WINDOW_ICON}
    COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/cmake/render_icons.py ${QUORBEL_ICON_SVG} ${QUORBEL_CONFIG}
            ${CMAKE_BINARY_DIR}
    DEPENDS ${QUORBEL_ICON_SVG} ${QUORBEL_CONFIG} ${PROJECT_SOURCE_DIR}/cmake/render_icons.py
    COMMENT "Rendering the icon files"
    VERBATIM)
add_custom_target(quorbel_icons ALL DEPENDS ${quorbel_icon_files} ${QUORBEL_WINDOW_ICON})
