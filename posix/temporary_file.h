// Temporary files that hold what a run keeps aside (a spilled catalogue, an image held while its
// phase is decided, a copy of a pipe to read again): unnamed, in $TMPDIR (/tmp when it is unset
// or empty), and gone once closed, however the run ends.
#pragma once

#include <cstdio>
#include <string>

namespace r38::posix {

// Where temporary files go: $TMPDIR, or /tmp.
std::string temporary_directory();

// A new empty temporary file open for reading and writing, or -1 with errno set.
int temporary_file();

// The same as a stream (binary, read and write), or null with errno set.
std::FILE* temporary_stream();

}  // namespace r38::posix
