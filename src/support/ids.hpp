#pragma once
// Local identifiers for rows the agent creates (sessions, activity batches,
// screenshots): random version-4 UUIDs, so two installations never collide.
#include <string>

namespace support::ids {

// Lower-case hyphenated text, 36 characters, from the kernel's random source.
std::string new_uuid_v4();

}  // namespace support::ids
