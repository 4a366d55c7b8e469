// The program name that diagnostics begin with, set at start-up.
#pragma once

#include <string>

// Replaces the name; "ximconv" until then.
void SetProgramName(std::string name);
