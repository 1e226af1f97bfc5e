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

if(VANTLE_SANITIZE)
    add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined
                        -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
endif()

if(VANTLE_TSAN)
    add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
    add_link_options(-fsanitize=thread)
endif()

if(VANTLE_FUZZ)
    if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
        message(FATAL_ERROR "VANTLE_FUZZ needs clang (configure with CXX=clang++ CC=clang)")
    endif()
    # Instrument everything for coverage; only the fuzz targets get the fuzzer's main.
    add_compile_options(-fsanitize=fuzzer-no-link,address,undefined
                        -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
endif()

find_package(Threads REQUIRED)
