#pragma once
// Screen frames are tens of megabytes each, held for a second every few
// minutes. These keep that memory from staying with the process.

namespace screenshot {

// Every allocation of 4 MiB or more gets pages of its own, returned to the
// system when it is freed. Without this, glibc raises its threshold after
// the first large free and keeps later frames in its heap, where a frame
// released during encoding still counts until the cycle ends. Process-wide;
// called once when the capture loop starts.
void map_large_allocations();

// Hands memory the allocator holds free back to the system; at the end of
// every capture cycle.
void release_free_memory();

}  // namespace screenshot
