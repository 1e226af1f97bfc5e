# The platform bodies. A class whose body differs between Linux and macOS has its Linux
# body in <class>_Linux.cpp and, where one is written, its macOS body in
# <class>_MACOSX.cpp beside it; bodies that both systems share sit in <class>_Posix.cpp or
# <class>.cpp and are always built.
#
# A build on macOS (APPLE) takes the macOS body of every class. VANTLE_MACOSX_BODIES does
# the same on Linux wherever a macOS body exists, so that these bodies are compiled and
# tested on Linux too: a check build of its own, whose tests (label "macosx-bodies",
# target "macosx-bodies-tests") are those of the areas that have macOS bodies.
#
# Both define VANTLE_MACOSX_BODIES=1 for every source, which is how the few headers whose
# members differ, and the tests whose expectations do, tell the macOS bodies apart.

option(VANTLE_MACOSX_BODIES
       "Build the macOS bodies in place of the Linux ones where they exist (a check build)" OFF)

if(APPLE OR VANTLE_MACOSX_BODIES)
    add_compile_definitions(VANTLE_MACOSX_BODIES=1)
endif()

# Called by vantle_add_test for a test of the current directory: in a build of the macOS
# bodies, a test of an area that has any (<area>/src/*_MACOSX.cpp) gets the label
# "macosx-bodies" in the list named by labels_var and is built by macosx-bodies-tests.
function(vantle_platform_test_labels name labels_var)
    if(NOT VANTLE_MACOSX_BODIES)
        return()
    endif()
    file(GLOB mac_bodies "${CMAKE_CURRENT_SOURCE_DIR}/src/*_MACOSX.cpp")
    if(mac_bodies)
        set(${labels_var} ${${labels_var}} macosx-bodies PARENT_SCOPE)
        set_property(GLOBAL APPEND PROPERTY VANTLE_MACOSX_BODY_TESTS ${name})
    endif()
endfunction()

# Replaces each <class>_Linux.cpp of the targets by <class>_MACOSX.cpp where that exists.
# Called once every directory has added its sources and tests.
function(vantle_use_platform_bodies)
    if(NOT APPLE AND NOT VANTLE_MACOSX_BODIES)
        return()
    endif()
    set(swapped)
    set(missing)
    foreach(target ${ARGN})
        get_target_property(sources ${target} SOURCES)
        set(chosen)
        foreach(source ${sources})
            if(NOT source MATCHES "_Linux\\.cpp$")
                list(APPEND chosen ${source})
                continue()
            endif()
            string(REGEX REPLACE "_Linux\\.cpp$" "_MACOSX.cpp" mac "${source}")
            if(EXISTS "${mac}")
                list(APPEND chosen ${mac})
                get_filename_component(name "${mac}" NAME)
                list(APPEND swapped ${name})
            elseif(APPLE)
                get_filename_component(name "${source}" NAME)
                list(APPEND missing ${name})
            else()
                list(APPEND chosen ${source})
            endif()
        endforeach()
        set_property(TARGET ${target} PROPERTY SOURCES ${chosen})
    endforeach()

    if(missing)
        list(JOIN missing "\n  " text)
        message(FATAL_ERROR "The library and the tools run on Linux. These Linux bodies have no "
                            "macOS counterpart yet, so macOS cannot build them:\n  ${text}")
    endif()
    list(JOIN swapped ", " text)
    message(STATUS "macOS bodies in place of the Linux ones: ${text}")

    get_property(tests GLOBAL PROPERTY VANTLE_MACOSX_BODY_TESTS)
    add_custom_target(macosx-bodies-tests)
    if(tests)
        add_dependencies(macosx-bodies-tests ${tests})
    endif()
endfunction()
