# pellary_test(NAME SOURCES files... LIBS libs...): one GoogleTest executable, one CTest entry.
# Under the windows preset CTest runs it through Wine with a prefix inside the build tree.
function(pellary_test name)
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE pellary_options pellary_test_support ${ARG_LIBS} ${PELLARY_GTEST}
                                          ${PELLARY_GTEST_MAIN} Threads::Threads)
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
    add_test(NAME ${name} COMMAND ${name} --gtest_color=no)
    if(PELLARY_WINDOWS)
        set_tests_properties(${name} PROPERTIES ENVIRONMENT
            "WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix;WINEDEBUG=-all;WINEDLLOVERRIDES=mscoree,mshtml="
            FIXTURES_REQUIRED wine)
    endif()
endfunction()
