// The image library layer: start-up, option parsing, opening files,
// diagnostics, row buffers and the PPM and PGM writers.
//
// Every operation that can fail and has no way to report it to its caller
// ends the program through pm_error. Diagnostics go to standard error (or the
// stream set with pm_setdiagnostics), one line each, prefixed with the program
// name as invoked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

// One colour sample; a row of them is what pgm_writepgmrow takes.
using Sample = std::uint32_t;

// One colour pixel; a row of them is what ppm_writeppmrow takes.
struct Pixel {
  Sample r;
  Sample g;
  Sample b;
};

// Kinds of OptionEntry.
inline constexpr std::int32_t kOptionEnd = 0;
inline constexpr std::int32_t kOptionFlag = 1;
inline constexpr std::int32_t kOptionString = 2;

// One entry of an option table; a table ends at its first entry of kind 0.
struct OptionEntry {
  char short_name;        // 0 for none
  const char* long_name;  // matched whole or by an unambiguous prefix
  std::int32_t kind;      // kOptionEnd, kOptionFlag or kOptionString
  void* destination;      // for kOptionString: a const char*; for kOptionFlag: an int, set to 1
  std::int32_t flags;
};

// What --help and --version print; given to ppm_init.
struct ProgramInfo {
  const char* version;  // "1.2.3"
  const char* usage;    // the whole usage text, ending in a line feed
};

// Makes sure standard input, output and error are open (a closed one gets
// /dev/null, and standard error's diagnostics are then lost), records the
// program name (the last component of argv[0]) for diagnostics, and keeps
// the texts optParseOptions prints for --help and --version.
void ppm_init(int* argc, char** argv, const ProgramInfo& info);

// Parses the options of `table`, and the built-in --help (-h) and
// --version (-V), out of the argument vector. Accepts -name, --name, with the
// value attached by '=' or as the next argument (a flag takes none), and any
// unambiguous prefix of a long name; "--" ends the options and "-" is an operand. --help and
// --version print their text and end the program with status 0. Afterwards
// argv holds the program name and the operands only. An unknown, ambiguous
// or incomplete option ends the program.
// `flags` is accepted for the callers' sake and ignored.
void optParseOptions(int* argc, char** argv, OptionEntry* table, int flags);

// Opens a file for reading; "-" is standard input. Ends the program when the
// file cannot be opened, is a directory or a terminal, or is standard input
// under another name while standard input was closed at start-up; for "-",
// when standard input was closed at start-up or is a terminal.
FILE* pm_openr(const char* name);

// Opens a file for writing; "-" is standard output.
//
// A regular file, or a name that does not exist yet, is never written in
// place: the image goes to a new file (".ximconv-XXXXXX-NAME", in the same
// directory behind any symbolic links, or in /tmp where none can be made
// there), which pm_close puts in place once it is complete: renamed over
// the name where a rename keeps everything the old file had, else copied
// into it. Until then the name keeps what it had, and a fatal error or an
// ending signal removes the new file. Anything else (FIFOs, devices) is
// written directly.
//
// Ends the program when the file cannot be written, is a terminal, or is
// the same object (file, pipe, FIFO, socket or disk; character devices
// excepted) as standard input, output or error or any input opened with
// pm_openr; for "-", when standard output was closed at start-up, is a
// terminal, or is the same regular file or disk as an input.
FILE* pm_openw(const char* name);

// Reads up to `size` bytes, as one fread would, except that a non-blocking
// input is waited on until data or the end of the file comes. Returns the
// bytes read; `*error` is then 0 when the read stopped at the end of the
// file, and the system's error number when it stopped at an error.
std::size_t pm_read(FILE* stream, void* buffer, std::size_t size, int* error);

// How diagnostics name a stream: "standard input", "standard output" or the
// file name in quotes.
const char* pm_streamname(FILE* stream);

// Hands everything the writers have encoded for the stream to it, then
// flushes it; a write error ends the program.
void pm_flush(FILE* stream);

// Flushes and closes a stream, and puts a file written aside in its place;
// a write error ends the program.
void pm_close(FILE* stream);

[[gnu::format(printf, 1, 2)]] void pm_message(const char* format, ...);
[[noreturn, gnu::format(printf, 1, 2)]] void pm_error(const char* format, ...);

// The largest value `bits` bits can hold, for 1 to 16 bits; any other count
// ends the program.
Sample pm_bitstomaxval(int bits);

// A zero-filled row of `count` elements of `size` bytes, starting on a
// 64-byte boundary, to be released with pm_freerow; a count of 0 or less
// gives an empty, usable row. Ends the program when memory runs out.
void* pm_allocrow(int count, std::size_t size);
void pm_freerow(void* row);

// Owns a row from pm_allocrow.
struct RowDeleter {
  void operator()(void* row) const { pm_freerow(row); }
};
template <class T>
using RowBuffer = std::unique_ptr<T[], RowDeleter>;

// Binary PPM (P6) and PGM (P5) writers; `forceplain` is accepted for the
// callers' sake and ignored, as only the binary formats are written. A negative width or height, or
// a maxval outside 1 to 65535, ends the program before anything is written. Samples above maxval
// are written as maxval, with one warning per stream. Output is handed to the stream in large
// blocks; a block of zeros going to the end of a regular file is skipped over instead, leaving a
// hole that reads as zeros and takes no disk space.
void ppm_writeppminit(FILE* stream, int cols, int rows, Sample maxval, int forceplain);
void ppm_writeppmrow(FILE* stream, const Pixel* row, int cols, Sample maxval, int forceplain);
void pgm_writepgminit(FILE* stream, int cols, int rows, Sample maxval, int forceplain);
void pgm_writepgmrow(FILE* stream, const Sample* row, int cols, Sample maxval, int forceplain);

// For rows encoded by the caller: room for `size` more bytes (at most
// kRowBytesPiece) of image samples on `stream`, which count as written once
// filled; and the warning the writers give, once per stream, that samples
// above maxval were written as maxval. A failure on the way ends the
// program.
inline constexpr std::size_t kRowBytesPiece = std::size_t{1} << 16;
std::uint8_t* pm_rowspace(FILE* stream, std::size_t size);
void pm_warnclamped(FILE* stream, Sample maxval);

// Seams for tests, the fuzzer and conversions in memory: where diagnostics
// go (a stream, or appended to a text; nullptr for both: standard error),
// and what pm_error does after writing its line (nullptr: exit with status
// 1). A fatal handler must not return. Each returns what it replaces.
FILE* pm_setdiagnostics(FILE* stream);
std::string* pm_setdiagnostictext(std::string* text);
using FatalHandler = void (*)();
FatalHandler pm_setfatalhandler(FatalHandler handler);

// A stream whose output is appended to `*bytes` instead of going to a file,
// named `name` in diagnostics ("standard output", for messages as the
// command line gives them). Closed with pm_close like any other.
FILE* pm_openmemory(std::string* bytes, const char* name);

// The name diagnostics are prefixed with.
const char* pm_progname();
