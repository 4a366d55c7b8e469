// The reader on C streams and on bytes in memory, for the tests of the
// library's reader: its lines go to the program's diagnostics, which a test
// captures, and its planes come from the C heap.
#pragma once

#include <cstdint>
#include <cstdio>

#include "reader.h"

// Reads the header and then the planes, for `outputs` where given;
// returns 1 on success, 0 after reporting what failed.
int ReadXimFileWith(const XimReader& reader, XimRecord* xim, const XimOutputs* outputs = nullptr);
int ReadXimFile(FILE* in, XimRecord* xim);
int ReadXimFileFor(FILE* in, XimRecord* xim, XimOutputs outputs);

// The same for a whole file held in memory, with the same reports.
int ReadXimBytes(const std::uint8_t* bytes, std::size_t size, XimRecord* xim);

// Reads and checks the 1024-byte header, copies its texts and expands its
// colour map; returns 1 on success, 0 after reporting the failure.
int ReadXimHeader(FILE* in, XimRecord* xim);

// The same for a header already in memory: checks and parses its
// 1024 bytes into a cleared record.
int ParseXimHeader(const std::uint8_t* header, XimRecord* xim);

// Reads the planes the header calls for from the stream's current position;
// returns 1 when they were read (short planes included), 0 after reporting a
// failure (a plane size that is negative or 2^31 or more, memory, a read
// error). Planes already in the record are released first. After a failure
// the record keeps the planes it had got, all released with the record,
// except that a failed green or blue allocation releases plane 0, green and
// blue at once, as the format's reader always has.
int ReadXimImage(FILE* in, XimRecord* xim);

// Reads up to `*length` bytes into `buffer` in one read, reports a shortfall
// and sets `*length` to what was read. Returns 1 when the read stopped at the
// end of the file or was complete, 0 after also reporting a read error.
int ReadImageChannel(FILE* in, std::uint8_t* buffer, std::uint32_t* length);
