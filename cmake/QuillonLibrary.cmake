# One static library per area: unity batches and a shared precompiled header
# keep a clean build of the whole core within reach of a two-core machine.
set(QUILLON_PCH_HEADERS
    <QtCore/QByteArray>
    <QtCore/QDateTime>
    <QtCore/QHash>
    <QtCore/QList>
    <QtCore/QMap>
    <QtCore/QObject>
    <QtCore/QString>
    <QtCore/QVariant>
    <memory>
    <functional>
)

function(quillon_add_library name)
    cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
    add_library(${name} STATIC ${ARG_SOURCES})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
    set_target_properties(${name} PROPERTIES
        AUTOMOC ON
        UNITY_BUILD ON
        UNITY_BUILD_BATCH_SIZE 16
        POSITION_INDEPENDENT_CODE ON)
    target_precompile_headers(${name} REUSE_FROM quillon_pch)
endfunction()

# One precompiled header serves every library and module: each target making
# its own cost as much as compiling a unity batch. Options that differ between
# the targets (the Qt modules' definitions, a module's visibility) leave the
# headers above unchanged; -Winvalid-pch reports it should that ever change.
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/quillon_pch.cpp CONTENT "")
add_library(quillon_pch STATIC ${PROJECT_BINARY_DIR}/quillon_pch.cpp)
target_link_libraries(quillon_pch PRIVATE Qt6::Core)
set_target_properties(quillon_pch PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_precompile_headers(quillon_pch PRIVATE ${QUILLON_PCH_HEADERS})

# Extension modules are loaded at run time as "<folder>/libyvo<name>.so"; every
# module of the build lands in one folder, which the tests load them from.
set(QUILLON_MODULE_DIR ${PROJECT_BINARY_DIR}/lib)

function(quillon_add_module name)
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
    add_library(yvo${name} MODULE ${ARG_SOURCES})
    target_include_directories(yvo${name} PRIVATE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(yvo${name} PRIVATE ${ARG_LIBS})
    set_target_properties(yvo${name} PROPERTIES
        AUTOMOC ON
        AUTORCC ON
        LIBRARY_OUTPUT_DIRECTORY ${QUILLON_MODULE_DIR})
    target_precompile_headers(yvo${name} REUSE_FROM quillon_pch)
endfunction()

# One test executable per area; ctest runs it suite by suite. With
# CHEAP_PASSWORD_HASHES its user features hash at the cheapest verifiable cost.
function(quillon_add_test_executable name)
    cmake_parse_arguments(ARG "CHEAP_PASSWORD_HASHES" "" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE quillon_testsupport ${ARG_LIBS})
    if(ARG_CHEAP_PASSWORD_HASHES)
        target_link_libraries(${name} PRIVATE quillon_testcheaphashes)
    endif()
    if(QUILLON_SANITIZE_THREAD)
        target_link_libraries(${name} PRIVATE quillon_tsanclone)
    endif()
    target_compile_definitions(${name} PRIVATE QUILLON_MODULE_DIR="${QUILLON_MODULE_DIR}"
        QUILLON_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
    # Test files are compiled in unity batches: the file-local helpers of the
    # files of one executable must not share a name; a file whose helpers would
    # clash (or whose using-directive would reach the files after it) keeps its
    # code in a namespace named after the file. At -O0 a batch's time goes
    # mostly to emitting the inline and template functions its files use,
    # GoogleTest's and Qt's alike, and to the product headers they include,
    # once per batch: about 20 CPU seconds of each of the core's batches.
    # Two of its batches of 32 took 8 to 29 % more CPU (a median of 23 %,
    # in runs side by side) than the one batch of 64 they make, which needs
    # 3.0 GB at its peak (the larger of the two 2.3 GB): two such jobs fit
    # a 24 GB machine with room to spare. Raising GCC's collection floor
    # (see CMakeLists.txt) to 2 GB took another 6 to 10 % off such a batch,
    # for 4.1 GB: left out, since several builds share a developer's machine.
    # The sanitizer builds, whose batches are instrumented at -O1 and built a
    # job per CPU, keep 16.
    if(QUILLON_SANITIZE_THREAD OR QUILLON_SANITIZE_ADDRESS)
        set(batch_size 16)
    else()
        set(batch_size 64)
    endif()
    set_target_properties(${name} PROPERTIES
        AUTOMOC ON
        UNITY_BUILD ON
        UNITY_BUILD_BATCH_SIZE ${batch_size})
    target_precompile_headers(${name} REUSE_FROM quillon_testpch)
    # In a batch every test file is an included file to the compiler, which
    # then warns of each fixture in an anonymous namespace.
    target_compile_options(${name} PRIVATE -Wno-subobject-linkage ${QUILLON_TEST_OPTIMIZATION})
    # ctest runs each GoogleTest suite as one test (cmake/QuillonTestSuites.cmake).
    set(suites_script "${CMAKE_CURRENT_BINARY_DIR}/${name}_suites.cmake")
    file(GENERATE OUTPUT "${suites_script}" CONTENT
"set(EXE [==[$<TARGET_FILE:${name}>]==])
set(WORKDIR [==[${CMAKE_CURRENT_BINARY_DIR}]==])
set(RESULTS [==[${PROJECT_BINARY_DIR}/test-results]==])
set(COSTS [==[${PROJECT_SOURCE_DIR}/tests/suitecosts.txt]==])
set(REGISTRATIONS [==[${CMAKE_CURRENT_BINARY_DIR}/${name}_suites_list.cmake]==])
include([==[${PROJECT_SOURCE_DIR}/cmake/QuillonTestSuites.cmake]==])
")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${suites_script}")
endfunction()

# jemalloc serves the core program's allocations: on the scan road it took
# less core CPU per file than the C library's allocator and kept the RSS of a
# long run flat where that one grew (scripts/setup installs libjemalloc2). Its
# settings come with it (src/tools/core/allocatorsettings.cpp). The scan
# road's benchmarks link both too, so that they measure the program's
# allocator. Not under the sanitizers, which bring allocators of their own.
function(quillon_use_core_allocator target)
    if(QUILLON_SANITIZE_THREAD OR QUILLON_SANITIZE_ADDRESS)
        return()
    endif()
    find_library(QUILLON_JEMALLOC NAMES jemalloc libjemalloc.so.2)
    if(QUILLON_JEMALLOC)
        # Linked even though no object names one of its symbols: its malloc
        # takes the place of the C library's.
        target_link_libraries(${target} PRIVATE "-Wl,--push-state,--no-as-needed" ${QUILLON_JEMALLOC} "-Wl,--pop-state")
        target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src/tools/core/allocatorsettings.cpp)
    else()
        message(WARNING "jemalloc not found (scripts/setup installs libjemalloc2): ${target} keeps the C library's allocator")
    endif()
endfunction()
