cmake_minimum_required(VERSION 3.25)
# Lists the DLLs a windows program imports (objdump -p) and fails on any that is not one of
# Windows's known DLLs: the program runs elevated, and Windows looks for any other imported DLL
# beside it before start-up can restrict the search, so a runtime DLL (libstdc++, libgcc,
# winpthread) or a system DLL outside that list (VirtDisk, WTSAPI32, version) could be planted
# there. The loader takes a known DLL from System32 only. Each entry below is on Windows 10's
# KnownDLLs list; the program loads other system DLLs by full path at the moment of use.
set(system_dlls
    advapi32.dll comdlg32.dll gdi32.dll kernel32.dll msvcrt.dll ole32.dll oleaut32.dll
    shell32.dll user32.dll)
execute_process(COMMAND objdump -p ${PROGRAM} OUTPUT_VARIABLE headers RESULT_VARIABLE code)
if(NOT code EQUAL 0)
    message(FATAL_ERROR "objdump -p ${PROGRAM} failed with ${code}")
endif()
string(REGEX MATCHALL "DLL Name: [^\r\n]+" imports "${headers}")
if(NOT imports)
    message(FATAL_ERROR "objdump shows no imported DLL in ${PROGRAM}")
endif()
foreach(line IN LISTS imports)
    string(REPLACE "DLL Name: " "" dll "${line}")
    string(TOLOWER "${dll}" dll)
    if(NOT dll IN_LIST system_dlls)
        message(FATAL_ERROR "${PROGRAM} imports ${dll}, which is not a known DLL")
    endif()
endforeach()
