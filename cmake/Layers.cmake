# The core libraries never see the window system. Their own include path starts with cmake/core-guard, whose
# GTK, GLib and WebKit headers stop the build with a message; backends are made with plain add_library.
function(quorbel_core_library target)
    add_library(${target} ${ARGN})
    target_include_directories(${target} BEFORE PRIVATE ${PROJECT_SOURCE_DIR}/cmake/core-guard)
endfunction()

# The layers, bottom up: each folder of src/ and the folders whose headers its own sources may include (a folder
# may always include its own). The top of src/ (start-up and main) may include anything. Checked when the build
# is configured, so that no include runs back up nor sideways between siblings.
set(QUORBEL_LAYERS
    "base:"
    "app: base"
    "platform: base"
    "platform/bundle: base"
    "platform/posix: base platform"
    "bridge: base app platform"
    "commands: base app platform bridge"
    "services: base app platform platform/bundle platform/posix bridge"
    "updater/transport: base"
    "updater/check: base updater/transport"
    "updater/verify: base updater/transport updater/check"
    "updater/download: base updater/transport updater/check updater/verify"
    "updater/install: base platform/bundle platform/posix updater/transport updater/check updater/verify"
    "updater/core: base platform platform/bundle platform/posix updater/transport updater/check updater/verify updater/download updater/install"
    "updater/user: base platform updater/transport updater/check updater/verify updater/download updater/install updater/core"
    "updater/drivers: base app platform bridge updater/transport updater/check updater/verify updater/download updater/install updater/core"
    "updater: base app platform bridge updater/transport updater/check updater/verify updater/download updater/install updater/core updater/user updater/drivers"
    "helper: base app updater/transport updater/check updater/verify updater/install updater/core"
    "shell: base app platform bridge"
    "shell/assets:"
    "shell/gtk: base app platform platform/posix bridge shell"
    "shell/gtk/testing: base app platform bridge shell shell/gtk")

# The folder of src/ that `path` (relative to src/) lies in: the longest one named in QUORBEL_LAYERS.
function(quorbel_layer_of path out)
    set(found "")
    foreach(entry ${QUORBEL_LAYERS})
        string(REGEX REPLACE ":.*" "" folder "${entry}")
        string(LENGTH "${folder}" length)
        string(LENGTH "${found}" found_length)
        if(path MATCHES "^${folder}/" AND length GREATER found_length)
            set(found "${folder}")
        endif()
    endforeach()
    set(${out} "${found}" PARENT_SCOPE)
endfunction()

function(quorbel_check_layers)
    set(src ${PROJECT_SOURCE_DIR}/src)
    set(broken "")
    foreach(entry ${QUORBEL_LAYERS})
        string(REGEX REPLACE ":.*" "" folder "${entry}")
        string(REGEX REPLACE "^[^:]*: *" "" allowed "${entry}")
        separate_arguments(allowed UNIX_COMMAND "${allowed}")
        list(JOIN allowed ", " allowed_text)
        file(GLOB sources ${src}/${folder}/*.h ${src}/${folder}/*.cpp)
        foreach(source ${sources})
            file(STRINGS ${source} includes REGEX "^#include \"")
            foreach(line ${includes})
                string(REGEX REPLACE "^#include \"([^\"]*)\".*" "\\1" header "${line}")
                quorbel_layer_of("${header}" layer)
                if(layer STREQUAL "" OR layer STREQUAL folder OR layer IN_LIST allowed)
                    continue()
                endif()
                file(RELATIVE_PATH shown ${PROJECT_SOURCE_DIR} ${source})
                string(APPEND broken "\n  ${shown} includes ${header}: src/${folder} may include only its own "
                                     "headers and those of: ${allowed_text}")
            endforeach()
        endforeach()
    endforeach()
    if(broken)
        message(FATAL_ERROR "An include runs against the layers of cmake/Layers.cmake:${broken}")
    endif()
endfunction()
