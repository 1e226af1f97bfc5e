# Helpers that register tests, fuzz targets and benchmarks in one line each.
#
#   vantle_add_test(<name> SOURCES <files...> [LIBS <targets...>] [NETWORK] [TSAN]
#                   [LINUX] [STANDIN] [TIMEOUT <seconds>] [LABELS <labels...>])
#       One test executable, run by CTest. NETWORK links the main that refuses to run
#       outside a loopback-only network namespace; TSAN marks the test for the
#       ThreadSanitizer run (label "tsan", built by the target "tsan-tests"). LINUX: it
#       tests the Linux bodies only and is left out with the macOS ones; STANDIN: it drives
#       the stand-in of the macOS interfaces and exists only where that is built
#       (cmake/VantlePlatform.cmake).
#
#   vantle_add_fuzzer(<name> SOURCES <files...> CORPUS <dir> [LIBS <targets...>]
#                     [RUNS <n>] [SECONDS <n>] [LINUX])
#       A libFuzzer target defining LLVMFuzzerTestOneInput. With VANTLE_FUZZ it is a real
#       fuzzer, run by CTest (label "fuzz") over its corpus plus a bounded number of new
#       inputs; otherwise it becomes "<name>_replay", a plain test that runs every file of
#       the corpus through the target once, so sanitizer builds keep the corpus honest.
#
#   vantle_add_benchmark(<name> SOURCES <files...> [LIBS <targets...>])
#       A Google Benchmark program (target group "benchmarks"); never run as a test. It
#       includes the header-only fixtures of tests/support.

# A bound on a program that must end, not on how fast it runs: test programs that take a
# minute alone take several on a machine busy three times over, under ThreadSanitizer more.
set(VANTLE_TEST_TIMEOUT_SEC 300 CACHE STRING "Default time limit of one test executable, in seconds")

function(vantle_add_test name)
    if(NOT VANTLE_TESTS)
        return()
    endif()
    cmake_parse_arguments(T "NETWORK;TSAN;LINUX;STANDIN" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
    if(NOT T_SOURCES)
        message(FATAL_ERROR "vantle_add_test(${name}): no SOURCES")
    endif()
    vantle_platform_wants("${T_LINUX}" "${T_STANDIN}" wanted)
    if(NOT wanted)
        return()
    endif()
    add_executable(${name} ${T_SOURCES})
    if(T_NETWORK)
        set(main vantle_test_main_net)
        list(APPEND T_LABELS network)
    else()
        set(main vantle_test_main)
    endif()
    target_link_libraries(${name} PRIVATE ${T_LIBS} vantle_test_support ${main})
    add_test(NAME ${name} COMMAND ${name})
    if(NOT T_TIMEOUT)
        set(T_TIMEOUT ${VANTLE_TEST_TIMEOUT_SEC})
    endif()
    if(T_TSAN)
        list(APPEND T_LABELS tsan)
        set_property(GLOBAL APPEND PROPERTY VANTLE_TSAN_TESTS ${name})
    endif()
    vantle_platform_test_labels(${name} "${T_STANDIN}" T_LABELS)
    # A test that forgets to choose its own network.cfg still never reads or creates the
    # host's: every layer above the configuration reaches it (servers in the dynamic
    # port range, login records, interface lists).
    set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT} ENVIRONMENT
        "ZK_NETWORK_CFG_FILE=${CMAKE_CURRENT_BINARY_DIR}/${name}-unused-network.cfg")
    if(T_LABELS)
        set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}")
    endif()
endfunction()

set(VANTLE_FUZZ_RUNS 200000 CACHE STRING "New inputs each fuzz target tries in the test run")
set(VANTLE_FUZZ_SECONDS 20 CACHE STRING "Time limit of each fuzz target in the test run")

function(vantle_add_fuzzer name)
    cmake_parse_arguments(F "LINUX" "CORPUS;RUNS;SECONDS" "SOURCES;LIBS" ${ARGN})
    if(NOT F_CORPUS)
        message(FATAL_ERROR "vantle_add_fuzzer(${name}): no CORPUS")
    endif()
    vantle_platform_wants("${F_LINUX}" FALSE wanted)
    if(NOT wanted)
        return()
    endif()
    get_filename_component(corpus "${F_CORPUS}" ABSOLUTE)
    if(NOT F_RUNS)
        set(F_RUNS ${VANTLE_FUZZ_RUNS})
    endif()
    if(NOT F_SECONDS)
        set(F_SECONDS ${VANTLE_FUZZ_SECONDS})
    endif()
    if(VANTLE_FUZZ)
        add_executable(${name} ${F_SOURCES})
        target_link_libraries(${name} PRIVATE ${F_LIBS})
        target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
        target_link_options(${name} PRIVATE -fsanitize=fuzzer)
        # New inputs go to a scratch directory in the build tree, never into the
        # corpus kept in the source tree.
        set(scratch "${CMAKE_CURRENT_BINARY_DIR}/${name}.corpus")
        file(MAKE_DIRECTORY "${scratch}")
        add_test(NAME ${name}
                 COMMAND ${name} -runs=${F_RUNS} -max_total_time=${F_SECONDS} -timeout=10
                         -rss_limit_mb=2048 -print_final_stats=1 "${scratch}" "${corpus}")
        math(EXPR limit "${F_SECONDS} * 3 + 60")
        set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT ${limit})
        set_property(GLOBAL APPEND PROPERTY VANTLE_FUZZERS ${name})
    elseif(VANTLE_TESTS)
        add_executable(${name}_replay ${F_SOURCES})
        target_link_libraries(${name}_replay PRIVATE ${F_LIBS} vantle_fuzz_replay_main)
        target_include_directories(${name}_replay PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
        add_test(NAME ${name}_replay COMMAND ${name}_replay "${corpus}")
        set_tests_properties(${name}_replay PROPERTIES LABELS fuzz-replay
                             TIMEOUT ${VANTLE_TEST_TIMEOUT_SEC})
    endif()
endfunction()

function(vantle_add_benchmark name)
    if(NOT VANTLE_BENCHMARKS OR VANTLE_FUZZ)
        return()
    endif()
    cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
    find_package(benchmark REQUIRED)
    add_executable(${name} ${B_SOURCES})
    target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark)
    # The fixtures shared with the tests (header-only: benchmarks build without them).
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
    set_property(GLOBAL APPEND PROPERTY VANTLE_BENCHMARKS ${name})
endfunction()

function(vantle_finish_test_targets)
    get_property(tsan_tests GLOBAL PROPERTY VANTLE_TSAN_TESTS)
    add_custom_target(tsan-tests)
    if(tsan_tests)
        add_dependencies(tsan-tests ${tsan_tests})
    endif()
    get_property(fuzzers GLOBAL PROPERTY VANTLE_FUZZERS)
    add_custom_target(fuzzers)
    if(fuzzers)
        add_dependencies(fuzzers ${fuzzers})
    endif()
    get_property(benchmarks GLOBAL PROPERTY VANTLE_BENCHMARKS)
    add_custom_target(benchmarks)
    if(benchmarks)
        add_dependencies(benchmarks ${benchmarks})
    endif()
endfunction()
