// How the C library's allocator treats large buffers freed and made again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#include <sys/mman.h>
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
//
// Even kept, each page is still given to the process page by page the first time it is touched,
// some 5,000 times for an import, and where the system runs in a virtual machine each of those
// costs dearly. The heap's first HUGE_HEAP bytes are therefore taken at once and marked for huge
// pages (where the system leaves that to the program), then freed back to the allocator for
// reuse: 0.21 against 0.28 CPU seconds for 281 s of audio, seven runs in turns, about 2 MiB more
// at the peak; a command that needs little memory takes at most one huge page more. Where huge
// pages are not to be had, the mark is ignored.
inline constexpr std::size_t HUGE_HEAP = std::size_t{40} << 20;

inline void keep_freed_memory_for_reuse() {
#if defined(__GLIBC__)
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 128 << 20);
  constexpr std::uintptr_t HUGE_PAGE = 2 << 20;
  if (void* block = std::malloc(HUGE_HEAP)) {
    const auto at = reinterpret_cast<std::uintptr_t>(block);
    const std::uintptr_t first = (at + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE;
    const std::uintptr_t end = (at + HUGE_HEAP) / HUGE_PAGE * HUGE_PAGE;
    if (end > first) madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
    std::free(block);
  }
#endif
}

}  // namespace r38::posix
