# Third-party libraries, all from Debian packages. The windows target never sees /usr/include:
# it gets GoogleTest built from Debian's sources and a folder that holds only nlohmann-json.

find_package(Threads REQUIRED)

if(PELLARY_WINDOWS)
    set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/third_party/googletest EXCLUDE_FROM_ALL)
    set(PELLARY_GTEST GTest::gtest GTest::gmock)
    set(PELLARY_GTEST_MAIN GTest::gtest_main)

    set(json_only ${CMAKE_BINARY_DIR}/third_party/include)
    file(MAKE_DIRECTORY ${json_only})
    file(CREATE_LINK /usr/include/nlohmann ${json_only}/nlohmann SYMBOLIC)
    add_library(pellary_json INTERFACE)
    target_include_directories(pellary_json SYSTEM INTERFACE ${json_only})
else()
    find_package(GTest REQUIRED)
    set(PELLARY_GTEST GTest::gtest GTest::gmock)
    set(PELLARY_GTEST_MAIN GTest::gtest_main)
    find_package(nlohmann_json REQUIRED)
    add_library(pellary_json INTERFACE)
    target_link_libraries(pellary_json INTERFACE nlohmann_json::nlohmann_json)
    # The icon kit's PNG compression, and the icon tests' reading of it.
    find_package(ZLIB REQUIRED)
endif()
