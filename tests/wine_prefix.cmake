# Prepares the Wine prefix the windows tests share (cmake -P, with WINEPREFIX set and -DPSIM=
# the simulator's program): Wine's own start-up, then the machine the simulator expects. Its
# program is Windows PowerShell, and each drive letter from D: to Y: that Wine does not use is
# linked to the folder the simulator moves a shown volume into; a letter whose folder is
# missing is no drive at all.
execute_process(COMMAND wineboot --init RESULT_VARIABLE booted)
if(NOT booted EQUAL 0)
    message(FATAL_ERROR "wineboot --init failed (${booted})")
endif()

set(prefix $ENV{WINEPREFIX})
set(powershell_dir ${prefix}/drive_c/windows/system32/WindowsPowerShell/v1.0)
file(MAKE_DIRECTORY ${powershell_dir})
file(COPY_FILE ${PSIM} ${powershell_dir}/powershell.exe)

foreach(letter d e f g h i j k l m n o p q r s t u v w x y)
    set(link ${prefix}/dosdevices/${letter}:)
    if(NOT IS_SYMLINK ${link} AND NOT EXISTS ${link})
        file(CREATE_LINK ../drive_c/windows/psim/letters/${letter} ${link} SYMBOLIC)
    endif()
endforeach()
