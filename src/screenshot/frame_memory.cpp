#include "screenshot/frame_memory.hpp"

#include <malloc.h>

namespace screenshot {

void release_free_memory() { malloc_trim(0); }

}  // namespace screenshot
