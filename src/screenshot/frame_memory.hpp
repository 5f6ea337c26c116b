#pragma once
// Screen frames are tens of megabytes each, held for a second every few
// minutes. glibc keeps a freed block of that size in its heap once it has
// freed one before, so it would stay with the process.

namespace screenshot {

// Hands memory the allocator holds free back to the system: as soon as a
// frame's pixels are released during encoding (so they do not add to the
// encoder's peak), and at the end of every capture cycle.
void release_free_memory();

}  // namespace screenshot
