// ximconv --info: what each Xim file holds, told without converting it.
#pragma once

#include <span>

enum class InfoFormat { kText, kJson };

// Describes each file of `names` ("-" is standard input) on standard output,
// as aligned text or as one JSON object a line, in the order given. Returns
// the exit status: 0 when every file could be read (damaged ones
// included), 1 when any was refused or could not be read; each of those
// also gets one line on standard error.
int DescribeXimFiles(std::span<char* const> names, InfoFormat format);
