#pragma once
// Reading and deleting an image file that another program (the extension or
// the portal) named. The name is outside input: only an absolute path
// without "." or ".." parts, reaching a regular file through no symbolic
// link, is read, and only that same file is deleted.
#include "support/result.hpp"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace screenshot {

// Far beyond any screen image; a bigger file is refused without being read.
inline constexpr std::uint64_t kMaxImageFileBytes = 256ull * 1024 * 1024;

struct ImageFile {
    std::vector<std::uint8_t> bytes;
    dev_t device = 0;
    ino_t inode = 0;
};

// The whole file, or the reason it was not read (the system's text where
// there is one).
support::Result<ImageFile, std::string> read_named_file(const std::string& path);

// Removes the file when the path still names the file that was read; any
// failure is ignored.
void delete_named_file(const std::string& path, const ImageFile& file);

}  // namespace screenshot
