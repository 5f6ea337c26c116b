#pragma once
// Taking the image file that another program (the extension or the portal)
// named in its answer to one request: reading it, then deleting it. Both the
// name and the peer are outside input, and a wrong or buggy peer must not
// cost the user a file, so only a file that looks made for that request is
// read or deleted: a regular file of this user, no symbolic link itself,
// changed no earlier than the request (less a slack for file-system clocks),
// at an absolute path without "." or ".." parts and outside /proc, /sys and
// /dev. Links in the folders above the file are followed (a home folder or
// Pictures that lives elsewhere); the folder is opened once and the file read
// and deleted inside that handle, so a folder link swapped meanwhile cannot
// send the delete elsewhere.
#include "support/result.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace screenshot {

// Far beyond any screen image; a bigger file is refused without being read.
inline constexpr std::uint64_t kMaxImageFileBytes = 256ull * 1024 * 1024;

// How much older than the request a file written for it may look: the clock
// of a network home's server can lag behind ours.
inline constexpr std::chrono::seconds kFileClockSlack{10};

// The whole file, which is then deleted (a failure to delete is ignored), or
// the reason it was left alone (the system's text where there is one).
// `requested_at` is the moment just before the request was sent.
support::Result<std::vector<std::uint8_t>, std::string> take_named_file(
    const std::string& path, std::chrono::system_clock::time_point requested_at);

}  // namespace screenshot
