// What ppm_init keeps for the option parser: the answers to --help and
// --version.
#pragma once

// Write the usage text, or the program name and version, to standard output
// and end the program with status 0.
[[noreturn]] void PrintUsageAndExit();
[[noreturn]] void PrintVersionAndExit();
