// A DLL the system directory lacks, built beside the test programs, as a planted DLL would be.
__declspec(dllexport) int planted_function(void) {
    return 7;
}
