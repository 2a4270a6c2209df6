# Prepares the Wine prefix the windows tests share (cmake -P, with WINEPREFIX set, -DPSIM= the
# simulator's program, -DVIRTDISK= the stand-in virtdisk.dll, -DWEBVIEW= the stand-in web view
# runtime's client library and -DWEBVIEW_FAULTS= the library it imports): Wine's own start-up,
# then the machine the stand-ins make. Without -DPSIM the prefix is a bare Windows: no runtime, no
# stand-in. The simulator is Windows PowerShell, and each drive letter from D: to Y: that Wine
# does not use is linked to the folder the simulator moves a shown volume into (a letter whose
# folder is missing is no drive at all). The stand-in virtdisk.dll replaces Wine's, whose every
# call ends the process, and is loaded before Wine's built-in one.
execute_process(COMMAND wineboot --init RESULT_VARIABLE booted)
if(NOT booted EQUAL 0)
    message(FATAL_ERROR "wineboot --init failed (${booted})")
endif()

set(prefix $ENV{WINEPREFIX})
if(NOT PSIM)
    execute_process(COMMAND wineserver -w)
    return()
endif()
set(powershell_dir ${prefix}/drive_c/windows/system32/WindowsPowerShell/v1.0)
file(MAKE_DIRECTORY ${powershell_dir})
file(COPY_FILE ${PSIM} ${powershell_dir}/powershell.exe)
file(COPY_FILE ${VIRTDISK} ${prefix}/drive_c/windows/system32/virtdisk.dll)
execute_process(
    COMMAND wine reg add "HKCU\\Software\\Wine\\DllOverrides" /v virtdisk /d native /f
    RESULT_VARIABLE overridden OUTPUT_QUIET)
if(NOT overridden EQUAL 0)
    message(FATAL_ERROR "the virtdisk.dll override could not be set (${overridden})")
endif()

foreach(letter d e f g h i j k l m n o p q r s t u v w x y)
    set(link ${prefix}/dosdevices/${letter}:)
    if(NOT IS_SYMLINK ${link} AND NOT EXISTS ${link})
        file(CREATE_LINK ../drive_c/windows/psim/letters/${letter} ${link} SYMBOLIC)
    endif()
endforeach()

# The web view runtime as it is installed: a version folder under the 32-bit Program Files, with
# the runtime's program (which the start-up looks for; never run here), its client library and
# the library that one imports from its folder.
set(runtime "${prefix}/drive_c/Program Files (x86)/Microsoft/EdgeWebView/Application/120.0.2210.91")
file(MAKE_DIRECTORY "${runtime}/EBWebView/x64")
file(TOUCH "${runtime}/msedgewebview2.exe")
file(COPY_FILE ${WEBVIEW} "${runtime}/EBWebView/x64/EmbeddedBrowserWebView.dll")
get_filename_component(faults_name ${WEBVIEW_FAULTS} NAME)
file(COPY_FILE ${WEBVIEW_FAULTS} "${runtime}/EBWebView/x64/${faults_name}")

# Wine's own processes of the set-up end before any test starts one in this prefix.
execute_process(COMMAND wineserver -w)
