# Warnings, sanitizers and assertion policy shared by every target of the project.

# Assertions are part of every build: never let a build type switch them off.
foreach(config RELEASE RELWITHDEBINFO MINSIZEREL)
    foreach(lang C CXX)
        string(REPLACE "-DNDEBUG" "" CMAKE_${lang}_FLAGS_${config} "${CMAKE_${lang}_FLAGS_${config}}")
    endforeach()
endforeach()

add_compile_options(-Wall -Wextra)
if(VANTLE_WERROR)
    add_compile_options(-Werror)
endif()

# The link options a sanitized build's objects need; the installed package passes them on
# to the programs that link its library.
set(VANTLE_SANITIZER_LINK_OPTIONS)

if(VANTLE_SANITIZE)
    add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined
                        -fno-omit-frame-pointer)
    set(VANTLE_SANITIZER_LINK_OPTIONS -fsanitize=address,undefined)
endif()

if(VANTLE_TSAN)
    add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
    set(VANTLE_SANITIZER_LINK_OPTIONS -fsanitize=thread)
endif()

if(VANTLE_FUZZ)
    if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
        message(FATAL_ERROR "VANTLE_FUZZ needs clang (configure with CXX=clang++ CC=clang)")
    endif()
    # Instrument everything for coverage; only the fuzz targets get the fuzzer's main.
    add_compile_options(-fsanitize=fuzzer-no-link,address,undefined
                        -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
    set(VANTLE_SANITIZER_LINK_OPTIONS -fsanitize=address,undefined)
endif()
add_link_options(${VANTLE_SANITIZER_LINK_OPTIONS})

find_package(Threads REQUIRED)
