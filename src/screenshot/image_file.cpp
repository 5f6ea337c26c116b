#include "screenshot/image_file.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

namespace screenshot {
namespace {

std::string system_text(int error) { return std::strerror(error); }

bool plain_absolute(std::string_view path) {
    if (path.empty() || path.front() != '/') return false;
    std::size_t start = 1;
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        const std::string_view part = path.substr(start, end - start);
        if (part == "." || part == "..") return false;
        start = end + 1;
    }
    return path.find('\0') == std::string_view::npos;
}

// No symbolic link anywhere on the way; kernels without openat2 still get
// the last component checked.
int open_without_links(const std::string& path) {
    open_how how{};
    how.flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const long fd = syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
    if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
    return open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK);
}

struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) close(fd);
    }
};

}  // namespace

support::Result<ImageFile, std::string> read_named_file(const std::string& path) {
    if (!plain_absolute(path)) return support::err(std::string("not a plain absolute path"));
    Fd file{open_without_links(path)};
    if (file.fd < 0) {
        if (errno == ELOOP) return support::err(std::string("the path goes through a symbolic link"));
        return support::err(system_text(errno));
    }
    struct stat st {};
    if (fstat(file.fd, &st) != 0) return support::err(system_text(errno));
    if (!S_ISREG(st.st_mode)) return support::err(std::string("not a regular file"));
    if (static_cast<std::uint64_t>(st.st_size) > kMaxImageFileBytes)
        return support::err("the file is too large (" + std::to_string(st.st_size) + " bytes)");
    ImageFile out;
    out.device = st.st_dev;
    out.inode = st.st_ino;
    out.bytes.resize(static_cast<std::size_t>(st.st_size));
    std::size_t have = 0;
    // Read to the end even if the file grew or shrank meanwhile, within the cap.
    for (;;) {
        if (have == out.bytes.size()) {
            if (out.bytes.size() >= kMaxImageFileBytes) {
                char probe;
                const ssize_t more = read(file.fd, &probe, 1);
                if (more == 0) break;
                return support::err(std::string("the file is too large"));
            }
            out.bytes.resize(std::min<std::uint64_t>(kMaxImageFileBytes, out.bytes.size() + 65536));
        }
        const ssize_t n = read(file.fd, out.bytes.data() + have, out.bytes.size() - have);
        if (n < 0) {
            if (errno == EINTR) continue;
            return support::err(system_text(errno));
        }
        if (n == 0) break;
        have += static_cast<std::size_t>(n);
    }
    out.bytes.resize(have);
    return out;
}

void delete_named_file(const std::string& path, const ImageFile& file) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return;
    if (st.st_dev != file.device || st.st_ino != file.inode) return;
    unlink(path.c_str());
}

}  // namespace screenshot
