# Included by ctest before it runs anything (a test include file of each test
# executable): registers one ctest test per GoogleTest suite, which runs the
# whole suite in one process. A suite then starts its servers and modules
# once, as its SetUpTestSuite says, instead of once per case, and every case
# runs beside the others of its suite, as it must be able to.
#
# Set by the caller: EXE (the test executable), WORKDIR, RESULTS (the folder
# of the suites' XML reports) and REGISTRATIONS (the registrations of the last
# listing, reused while the executable and this file are older than it).
#
# Suites whose name ends in "IT" wait on real services or sockets: labelled
# integration, one slot each. Unit suites are labelled unit and take three
# slots, so that scripts/test, which runs three slots per CPU, runs one
# CPU-bound suite per CPU. The time limits leave room for the sanitizer
# builds, which run the same suites several times slower.

if(NOT EXISTS "${EXE}")
    add_test([==[${EXE}_NOT_BUILT]==] [==[${EXE}_NOT_BUILT]==])
    return()
endif()

if(EXISTS "${REGISTRATIONS}" AND NOT "${EXE}" IS_NEWER_THAN "${REGISTRATIONS}"
   AND NOT "${CMAKE_CURRENT_LIST_FILE}" IS_NEWER_THAN "${REGISTRATIONS}")
    include("${REGISTRATIONS}")
    return()
endif()

execute_process(COMMAND "${EXE}" --gtest_list_tests
    WORKING_DIRECTORY "${WORKDIR}"
    OUTPUT_VARIABLE listing
    ERROR_VARIABLE listing_errors
    RESULT_VARIABLE listing_status
    TIMEOUT 120)
if(NOT listing_status EQUAL 0)
    message(FATAL_ERROR "${EXE} --gtest_list_tests failed (${listing_status}):\n${listing}${listing_errors}")
endif()

# A suite's line starts at the margin and ends its name with "."; the cases
# below it are indented. Matched over the whole text: the listing's comments
# may hold ";", which would split a CMake list of its lines.
string(REGEX MATCHALL "(^|\n)[^ \n#][^ \n]*\\." suite_lines "${listing}")
# Reports carry the executable's name: two executables may hold suites of
# one name, whose reports would otherwise overwrite each other.
get_filename_component(exe_name "${EXE}" NAME)
set(registrations "")
foreach(line IN LISTS suite_lines)
    string(STRIP "${line}" suite)
    string(REGEX REPLACE "\\.$" "" suite "${suite}")
    if(suite MATCHES "^DISABLED_|/DISABLED_")
        continue()
    endif()
    if(suite MATCHES "IT$")
        set(properties "LABELS integration TIMEOUT 1800")
    else()
        set(properties "LABELS unit TIMEOUT 900 PROCESSORS 3")
    endif()
    string(REPLACE "/" "_" report "${exe_name}.${suite}")
    string(APPEND registrations
        "add_test([==[${suite}]==] [==[${EXE}]==] [==[--gtest_filter=${suite}.*]==] "
        "[==[--gtest_output=xml:${RESULTS}/${report}.xml]==])\n"
        "set_tests_properties([==[${suite}]==] PROPERTIES ${properties} WORKING_DIRECTORY [==[${WORKDIR}]==])\n")
endforeach()

file(WRITE "${REGISTRATIONS}" "${registrations}")
include("${REGISTRATIONS}")
