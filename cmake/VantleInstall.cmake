# Installation: the public headers, the client library, the tools (src/client/tools), a
# CMake package (find_package(Vantle) gives Vantle::vantle_client) and a pkg-config file
# (vantle). Both forms are relocatable: `cmake --install DIR --prefix P` works for any P.

include(CMakePackageConfigHelpers)

# vantle_client links the base and network libraries privately, and those are built for the
# project's own programs (their headers are not installed). The installed library is one
# archive of the objects of all three, already compiled for vantle_client, so that a
# program links one library and names nothing of the base.
add_library(vantle_client_package STATIC $<TARGET_OBJECTS:vantle_client>
                                         $<TARGET_OBJECTS:vantle_net> $<TARGET_OBJECTS:vantle_base>)
set_target_properties(vantle_client_package PROPERTIES
    OUTPUT_NAME vantle_client
    EXPORT_NAME vantle_client
    LINKER_LANGUAGE CXX
    ARCHIVE_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/package)
target_include_directories(vantle_client_package INTERFACE
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
# The platform's libraries (cmake/VantlePlatform.cmake).
vantle_platform_link_items(platform_libs SYSTEM_ONLY)
target_link_libraries(vantle_client_package INTERFACE Threads::Threads ${platform_libs})
# A sanitized build's objects need their runtime in every program that links them.
target_link_options(vantle_client_package INTERFACE ${VANTLE_SANITIZER_LINK_OPTIONS})

install(DIRECTORY ${PROJECT_SOURCE_DIR}/src/client/api/include/Vantle
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development FILES_MATCHING PATTERN "*.h")
install(TARGETS vantle_client_package EXPORT VantleTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)

set(package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/Vantle)
install(EXPORT VantleTargets NAMESPACE Vantle:: DESTINATION ${package_dir}
        COMPONENT development)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/VantleConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/package/VantleConfig.cmake
                              INSTALL_DESTINATION ${package_dir})
# 0.x: a minor version may change the API.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/package/VantleConfigVersion.cmake
                                 COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/package/VantleConfig.cmake
              ${PROJECT_BINARY_DIR}/package/VantleConfigVersion.cmake
        DESTINATION ${package_dir} COMPONENT development)

# vantle.pc finds its prefix from its own place, as the CMake package does.
file(RELATIVE_PATH VANTLE_PC_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" VANTLE_PC_PREFIX "${VANTLE_PC_PREFIX}")
set(VANTLE_PC_LIBS ${VANTLE_SANITIZER_LINK_OPTIONS} -pthread)
foreach(lib ${VANTLE_SYSTEM_LIBS})
    list(APPEND VANTLE_PC_LIBS -l${lib})
endforeach()
foreach(framework ${VANTLE_FRAMEWORKS})
    list(APPEND VANTLE_PC_LIBS "-framework ${framework}")
endforeach()
list(JOIN VANTLE_PC_LIBS " " VANTLE_PC_LIBS)
configure_file(${CMAKE_CURRENT_LIST_DIR}/vantle.pc.in ${PROJECT_BINARY_DIR}/package/vantle.pc
               @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/package/vantle.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)

# Installed tools and library of ordinary size: a tree built with debug information (the
# default build type) has tools of ~19 MB each. The tools are stripped and the archive
# loses its debug information once installed (its symbols stay, a program links it);
# OFF installs them as built.
option(VANTLE_INSTALL_STRIPPED
       "Install the tools stripped and the library without its debug information" ON)
if(VANTLE_INSTALL_STRIPPED)
    if(NOT CMAKE_STRIP)
        message(FATAL_ERROR "VANTLE_INSTALL_STRIPPED needs strip (binutils), which was not found")
    endif()
    # A strip that fails fails the install, naming the file.
    set(strip_step "
        function(vantle_strip path)
            execute_process(COMMAND \"${CMAKE_STRIP}\" \${ARGN} \"\${path}\"
                            RESULT_VARIABLE failed ERROR_VARIABLE error)
            if(failed)
                message(FATAL_ERROR \"cannot strip \${path}: \${error}\")
            endif()
        endfunction()
        set(prefix \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")")
    set(strip_tools "${strip_step}")
    foreach(tool ${VANTLE_TOOLS})
        string(APPEND strip_tools "
        vantle_strip(\"\${prefix}/${CMAKE_INSTALL_BINDIR}/$<TARGET_FILE_NAME:${tool}>\")")
    endforeach()
    install(CODE "${strip_tools}" COMPONENT tools)
    install(CODE "${strip_step}
        vantle_strip(\"\${prefix}/${CMAKE_INSTALL_LIBDIR}/$<TARGET_FILE_NAME:vantle_client_package>\"
                     --strip-debug)" COMPONENT development)
endif()

# The installed tree builds a user's program both ways (tests/consumer).
if(VANTLE_TESTS)
    add_test(NAME VantleInstall_test
             COMMAND ${PROJECT_SOURCE_DIR}/tests/consumer/check-install ${PROJECT_BINARY_DIR}
                     ${PROJECT_BINARY_DIR}/consumer-check ${CMAKE_CXX_COMPILER})
    set_tests_properties(VantleInstall_test PROPERTIES TIMEOUT 600 LABELS install)
endif()
