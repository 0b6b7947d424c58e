// How the C library's allocator treats large buffers freed and made again.
#pragma once

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace r38::posix {

// Importing a recording works in windows of a few megabytes each, and every pass over a window
// makes and frees buffers that large. By default the C library hands the top of its heap back
// to the system as soon as that much is free, and takes it again at the next window; the page
// faults of taking it again cost a quarter of an import's time (0.57 against 0.42 CPU seconds
// for 281 s of audio, 16,450 page faults against 5,059). Freed memory is kept for reuse
// instead; the peak stays the same. It tunes the whole process, so every program that imports
// (the command line, the import benchmark) calls it first, and each measures the same thing.
// Measured with one C library: re-measure after an upgrade (bench/import_speed.sh).
inline void keep_freed_memory_for_reuse() {
#if defined(__GLIBC__)
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 128 << 20);
#endif
}

}  // namespace r38::posix
