# Writes the page files into a C++ source as Brotli-compressed arrays, with the policy source of
# app.js (the Base64 SHA-256 of its bytes). Run at build time:
#   cmake -DPAGE_DIR=ui -DOUTPUT=page_assets.cpp -DBROTLI=/usr/bin/brotli -P embed_page.cmake
set(keys /index.html /fonts/DepartureMono-OFL.txt /style.css /app.js
         /fonts/DepartureMono-Regular.woff2)

function(base64_of_hex hex out)
    set(alphabet "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")
    string(LENGTH "${hex}" hex_length)
    math(EXPR byte_count "${hex_length} / 2")
    set(result "")
    set(i 0)
    while(i LESS byte_count)
        set(group 0)
        set(taken 0)
        foreach(k RANGE 2)
            math(EXPR index "${i} + ${k}")
            math(EXPR group "${group} * 256")
            if(index LESS byte_count)
                math(EXPR offset "${index} * 2")
                string(SUBSTRING "${hex}" ${offset} 2 byte)
                math(EXPR group "${group} + 0x${byte}")
                math(EXPR taken "${taken} + 1")
            endif()
        endforeach()
        foreach(shift 18 12 6 0)
            math(EXPR sextet "(${group} >> ${shift}) & 63")
            string(SUBSTRING "${alphabet}" ${sextet} 1 char)
            string(APPEND result "${char}")
        endforeach()
        if(taken EQUAL 1)
            string(REGEX REPLACE "..$" "==" result "${result}")
        elseif(taken EQUAL 2)
            string(REGEX REPLACE ".$" "=" result "${result}")
        endif()
        math(EXPR i "${i} + 3")
    endwhile()
    set(${out} "${result}" PARENT_SCOPE)
endfunction()

set(arrays "")
set(entries "")
set(n 0)
foreach(key IN LISTS keys)
    set(source "${PAGE_DIR}${key}")
    file(SIZE "${source}" size)
    set(compressed "${OUTPUT}.${n}.br")
    execute_process(COMMAND "${BROTLI}" --quality=11 --stdout "${source}"
                    OUTPUT_FILE "${compressed}" RESULT_VARIABLE failed)
    if(failed)
        message(FATAL_ERROR "brotli failed on ${source}")
    endif()
    file(READ "${compressed}" hex HEX)
    file(REMOVE "${compressed}")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)"
                         "\\1\n" bytes "${bytes}")
    string(APPEND arrays "constexpr std::uint8_t file_${n}[] = {\n${bytes}};\n")
    string(APPEND entries "        {\"${key}\", file_${n}, ${size}},\n")
    math(EXPR n "${n} + 1")
endforeach()

file(SHA256 "${PAGE_DIR}/app.js" digest)
base64_of_hex("${digest}" digest_base64)

file(WRITE "${OUTPUT}.new" "// Generated from the page folder when the program is built. Do not edit.
#include \"lib/page_assets.h\"

namespace pellary {
namespace {

${arrays}
} // namespace

host::AssetSet page_assets() {
    host::AssetSet assets;
    assets.files = {
${entries}    };
    assets.global_script_hashes = {\"'sha256-${digest_base64}'\"};
    assets.html_script_hashes = {{\"/index.html\", {}}};
    return assets;
}

} // namespace pellary
")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
