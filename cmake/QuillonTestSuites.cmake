# Included by ctest before it runs anything (a test include file of each test
# executable): registers one ctest test per GoogleTest suite, which runs the
# whole suite in one process. A suite then starts its servers and modules
# once, as its SetUpTestSuite says, instead of once per case, and every case
# runs beside the others of its suite, as it must be able to.
#
# Set by the caller: EXE (the test executable), WORKDIR, RESULTS (the folder
# of the suites' XML reports), COSTS (tests/suitecosts.txt) and REGISTRATIONS
# (the registrations of the last listing, reused while the executable, this
# file, the file that sets these and the costs are older than it).
#
# Suites whose name ends in "IT" wait on real services or sockets and are
# labelled integration; the others are labelled unit. Each takes one slot:
# CTest starts a suite that wants several slots only once that many are free
# together, which the integration suites never left, so such suites all ran
# at the end of the run, one or two at a time, beside idle slots. The time
# limits leave room for the sanitizer builds, which run the same suites
# several times slower.
#
# A suite's cost is the seconds it took in an earlier clean run: CTest starts
# the dearest suites first, so that a run with no timings of its own (a new
# build, as in CI) does not end with one long suite while the other slots
# stand idle. Once the build has run its tests, CTest's own timings
# (Testing/Temporary/CTestCostData.txt) take their place.

if(NOT EXISTS "${EXE}")
    add_test([==[${EXE}_NOT_BUILT]==] [==[${EXE}_NOT_BUILT]==])
    return()
endif()

if(EXISTS "${REGISTRATIONS}" AND NOT "${EXE}" IS_NEWER_THAN "${REGISTRATIONS}"
   AND NOT "${CMAKE_CURRENT_LIST_FILE}" IS_NEWER_THAN "${REGISTRATIONS}"
   AND NOT "${CMAKE_PARENT_LIST_FILE}" IS_NEWER_THAN "${REGISTRATIONS}"
   AND NOT "${COSTS}" IS_NEWER_THAN "${REGISTRATIONS}")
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
# "<executable>.<suite> <seconds>" per line, keyed as the reports are named.
file(STRINGS "${COSTS}" cost_lines REGEX "^${exe_name}\\.[^ ]+ [0-9.]+$")
foreach(line IN LISTS cost_lines)
    string(REPLACE " " ";" fields "${line}")
    list(GET fields 0 key)
    list(GET fields 1 seconds)
    set("cost_${key}" "${seconds}")
endforeach()
set(registrations "")
foreach(line IN LISTS suite_lines)
    string(STRIP "${line}" suite)
    string(REGEX REPLACE "\\.$" "" suite "${suite}")
    if(suite MATCHES "^DISABLED_|/DISABLED_")
        continue()
    endif()
    string(REPLACE "/" "_" report "${exe_name}.${suite}")
    if(suite MATCHES "IT$")
        set(properties "LABELS integration TIMEOUT 1800")
    else()
        set(properties "LABELS unit TIMEOUT 900")
    endif()
    if(DEFINED "cost_${report}")
        string(APPEND properties " COST ${cost_${report}}")
    endif()
    string(APPEND registrations
        "add_test([==[${suite}]==] [==[${EXE}]==] [==[--gtest_filter=${suite}.*]==] "
        "[==[--gtest_output=xml:${RESULTS}/${report}.xml]==])\n"
        "set_tests_properties([==[${suite}]==] PROPERTIES ${properties} WORKING_DIRECTORY [==[${WORKDIR}]==])\n")
endforeach()

file(WRITE "${REGISTRATIONS}" "${registrations}")
include("${REGISTRATIONS}")
