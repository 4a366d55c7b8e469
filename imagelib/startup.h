// Start-up: the standard descriptors, the program name, and the answers to
// --help and --version that ppm_init keeps for the option parser.
#pragma once

// Makes sure descriptors 0, 1 and 2 are open, putting a placeholder on any
// that is closed and remembering it, so that no file the program opens
// takes their place. Called first thing at start-up.
void OpenStandardDescriptors();

// Whether standard descriptor `fd` (0 to 2) was closed at start-up.
bool ClosedAtStart(int fd);

// Write the usage text, or the program name and version, to standard output
// and end the program with status 0.
[[noreturn]] void PrintUsageAndExit();
[[noreturn]] void PrintVersionAndExit();
