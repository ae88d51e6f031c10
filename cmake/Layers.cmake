# The core libraries never see the window system. Their own include path starts with cmake/core-guard, whose
# GTK, GLib and WebKit headers stop the build with a message; backends are made with plain add_library.
function(quorbel_core_library target)
    add_library(${target} ${ARGN})
    target_include_directories(${target} BEFORE PRIVATE ${PROJECT_SOURCE_DIR}/cmake/core-guard)
endfunction()
