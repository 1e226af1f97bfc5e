# The platform bodies. A class whose body differs between Linux and macOS has its Linux
# body in <class>_Linux.cpp and its macOS body in <class>_MACOSX.cpp beside it; bodies that
# both systems share sit in <class>_Posix.cpp or <class>.cpp and are always built. A few
# Linux files serve only the Linux bodies (VANTLE_LINUX_ONLY_SOURCES): they have no macOS
# counterpart and are left out with the macOS bodies.
#
# A build on macOS (APPLE) takes the macOS body of every class and links the system
# frameworks they use. VANTLE_MACOSX_BODIES does the same on Linux, so that these bodies
# are compiled and tested on Linux too: a check build of its own, in which a stand-in of
# the macOS interfaces (common/src/macosx-standin) takes the place of the frameworks, and
# whose tests (label "macosx-bodies", target "macosx-bodies-tests") are those of the areas
# that have macOS bodies and those that drive the stand-in.
#
# Both define VANTLE_MACOSX_BODIES=1 for every source, which is how the few headers whose
# members differ, and the tests whose expectations do, tell the macOS bodies apart.

option(VANTLE_MACOSX_BODIES
       "Build the macOS bodies in place of the Linux ones where they exist (a check build)" OFF)

set(VANTLE_LINUX_ONLY_SOURCES ProcFile_Linux.cpp)

# The system libraries that the base runtime links (names for -l), and the frameworks.
if(APPLE)
    set(VANTLE_SYSTEM_LIBS ${CMAKE_DL_LIBS})
    set(VANTLE_FRAMEWORKS CoreFoundation CoreServices SystemConfiguration)
elseif(VANTLE_MACOSX_BODIES)
    set(VANTLE_SYSTEM_LIBS uuid ${CMAKE_DL_LIBS})
    set(VANTLE_FRAMEWORKS)
else()
    set(VANTLE_SYSTEM_LIBS uuid cap ${CMAKE_DL_LIBS})
    set(VANTLE_FRAMEWORKS)
endif()

if(APPLE OR VANTLE_MACOSX_BODIES)
    add_compile_definitions(VANTLE_MACOSX_BODIES=1)
endif()
set(VANTLE_MACOSX_STANDIN OFF)
if(VANTLE_MACOSX_BODIES AND NOT APPLE)
    set(VANTLE_MACOSX_STANDIN ON)
    add_subdirectory(${PROJECT_SOURCE_DIR}/common/src/macosx-standin
                     ${PROJECT_BINARY_DIR}/macosx-standin)
endif()

# The link items of the system libraries and frameworks, for target_link_libraries; the
# stand-in's library too unless SYSTEM_ONLY is given (the installed package never holds
# it).
function(vantle_platform_link_items out_var)
    cmake_parse_arguments(P "SYSTEM_ONLY" "" "" ${ARGN})
    set(items ${VANTLE_SYSTEM_LIBS})
    foreach(framework ${VANTLE_FRAMEWORKS})
        list(APPEND items "-framework ${framework}")
    endforeach()
    if(VANTLE_MACOSX_STANDIN AND NOT P_SYSTEM_ONLY)
        list(APPEND items vantle_macosx_standin)
    endif()
    set(${out_var} ${items} PARENT_SCOPE)
endfunction()

# Whether vantle_add_test / vantle_add_fuzzer registers a target of this platform: one
# marked LINUX exercises the Linux bodies only, one marked STANDIN drives the stand-in of
# the macOS interfaces and exists only where the stand-in is built.
function(vantle_platform_wants linux_only standin_only result_var)
    set(wanted TRUE)
    if(linux_only AND (APPLE OR VANTLE_MACOSX_BODIES))
        set(wanted FALSE)
    endif()
    if(standin_only AND NOT VANTLE_MACOSX_STANDIN)
        set(wanted FALSE)
    endif()
    set(${result_var} ${wanted} PARENT_SCOPE)
endfunction()

# Called by vantle_add_test for a test of the current directory: in a build of the macOS
# bodies, a test of an area that has any (<area>/src/*_MACOSX.cpp), every test that drives
# the stand-in, and every test of the client library, the tools and the test server (what
# a Mac build ships, run on those bodies) gets the label "macosx-bodies" in the list named
# by labels_var and is built by macosx-bodies-tests.
function(vantle_platform_test_labels name standin_only labels_var)
    if(NOT VANTLE_MACOSX_BODIES)
        return()
    endif()
    file(GLOB mac_bodies "${CMAKE_CURRENT_SOURCE_DIR}/src/*_MACOSX.cpp")
    set(shipped FALSE)
    foreach(tree src/client tests/server)
        string(FIND "${CMAKE_CURRENT_SOURCE_DIR}/" "${PROJECT_SOURCE_DIR}/${tree}/" at)
        if(at EQUAL 0)
            set(shipped TRUE)
        endif()
    endforeach()
    if(mac_bodies OR standin_only OR shipped)
        set(${labels_var} ${${labels_var}} macosx-bodies PARENT_SCOPE)
        set_property(GLOBAL APPEND PROPERTY VANTLE_MACOSX_BODY_TESTS ${name})
    endif()
endfunction()

# Replaces each <class>_Linux.cpp of the targets by <class>_MACOSX.cpp and leaves out the
# Linux-only sources. Called once every directory has added its sources and tests.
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
            get_filename_component(name "${source}" NAME)
            if(name IN_LIST VANTLE_LINUX_ONLY_SOURCES)
                continue()
            endif()
            string(REGEX REPLACE "_Linux\\.cpp$" "_MACOSX.cpp" mac "${source}")
            if(NOT IS_ABSOLUTE "${mac}")
                get_target_property(dir ${target} SOURCE_DIR)
                set(mac_path "${dir}/${mac}")
            else()
                set(mac_path "${mac}")
            endif()
            if(EXISTS "${mac_path}" OR EXISTS "${mac}")
                list(APPEND chosen ${mac})
                get_filename_component(mac_name "${mac}" NAME)
                list(APPEND swapped ${mac_name})
            elseif(APPLE)
                list(APPEND missing ${name})
            else()
                list(APPEND chosen ${source})
            endif()
        endforeach()
        set_property(TARGET ${target} PROPERTY SOURCES ${chosen})
    endforeach()

    if(missing)
        list(JOIN missing "\n  " text)
        message(FATAL_ERROR "These Linux bodies have no macOS counterpart yet, so macOS cannot "
                            "build them:\n  ${text}")
    endif()
    list(JOIN swapped ", " text)
    message(STATUS "macOS bodies in place of the Linux ones: ${text}")

    # The tests, and what a Mac build ships: the client library (linked by every tool), the
    # tools and the test server, which the tour (Tour_test) runs.
    get_property(tests GLOBAL PROPERTY VANTLE_MACOSX_BODY_TESTS)
    add_custom_target(macosx-bodies-tests)
    add_dependencies(macosx-bodies-tests vantle_client ${VANTLE_TOOLS})
    if(TARGET vantle_test_server)
        add_dependencies(macosx-bodies-tests vantle_test_server)
    endif()
    if(tests)
        add_dependencies(macosx-bodies-tests ${tests})
    endif()
endfunction()
