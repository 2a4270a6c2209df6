# Third-party libraries, from Debian packages. The windows target never sees /usr/include: it
# gets GoogleTest built from Debian's sources, a folder that holds only nlohmann-json, and the
# Brotli decoder from third_party/brotli, as Debian has no Brotli library for mingw-w64.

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

    # The page files' decoder, compiled as it comes: without our warning options.
    set(brotli_dir ${PROJECT_SOURCE_DIR}/third_party/brotli/c)
    add_library(pellary_brotli_decoder STATIC
        ${brotli_dir}/common/dictionary.c ${brotli_dir}/common/transform.c
        ${brotli_dir}/dec/bit_reader.c ${brotli_dir}/dec/decode.c ${brotli_dir}/dec/huffman.c
        ${brotli_dir}/dec/state.c)
    target_include_directories(pellary_brotli_decoder SYSTEM PUBLIC ${brotli_dir}/include)
else()
    find_package(GTest REQUIRED)
    set(PELLARY_GTEST GTest::gtest GTest::gmock)
    set(PELLARY_GTEST_MAIN GTest::gtest_main)
    find_package(nlohmann_json REQUIRED)
    add_library(pellary_json INTERFACE)
    target_link_libraries(pellary_json INTERFACE nlohmann_json::nlohmann_json)
    # The icon kit's PNG compression, and the icon tests' reading of it.
    find_package(ZLIB REQUIRED)
    # The page files' decoder.
    find_package(PkgConfig REQUIRED)
    pkg_check_modules(PELLARY_BROTLI_DECODER REQUIRED IMPORTED_TARGET libbrotlidec)
    add_library(pellary_brotli_decoder INTERFACE)
    target_link_libraries(pellary_brotli_decoder INTERFACE PkgConfig::PELLARY_BROTLI_DECODER)
endif()
