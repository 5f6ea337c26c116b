#include "screenshot/frame_memory.hpp"

#include <malloc.h>

namespace screenshot {

void map_large_allocations() { mallopt(M_MMAP_THRESHOLD, 4 * 1024 * 1024); }

void release_free_memory() { malloc_trim(0); }

}  // namespace screenshot
