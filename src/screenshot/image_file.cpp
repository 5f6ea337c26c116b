#include "screenshot/image_file.hpp"

#include "support/private_files.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>
#include <string_view>

namespace screenshot {
namespace {

using std::chrono::system_clock;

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

// The kernel's pseudo-files look like regular files of the user, but none is
// a screenshot and none is ours to delete.
bool on_system_tree(std::string_view path) {
    for (const std::string_view top : {"/proc", "/sys", "/dev"})
        if (path.starts_with(top) && (path.size() == top.size() || path[top.size()] == '/')) return true;
    return false;
}

using support::private_files::Fd;

// The folder through whatever links lead to it, but no magic link (the
// kernel's links into other processes' files). Seccomp filters of some
// sandboxes answer openat2 with EPERM as if it were unknown; the plain open
// that replaces it follows magic links too, so where the folder really lies
// is checked afterwards in any case.
int open_folder(const std::string& folder) {
    open_how how{};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_NO_MAGICLINKS;
    const long fd = syscall(SYS_openat2, AT_FDCWD, folder.c_str(), &how, sizeof how);
    if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return static_cast<int>(fd);
    return open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

// Where the opened folder lies once every link is resolved; none when the
// system cannot say (no /proc mounted, where nothing lies on /proc either).
std::optional<std::string> real_location(int folder) {
    char link[PATH_MAX];
    const std::string self = "/proc/self/fd/" + std::to_string(folder);
    const ssize_t n = readlink(self.c_str(), link, sizeof link);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof link) return std::nullopt;
    return std::string(link, static_cast<std::size_t>(n));
}

system_clock::time_point change_time(const struct stat& st) {
    return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
        std::chrono::seconds(st.st_ctim.tv_sec) + std::chrono::nanoseconds(st.st_ctim.tv_nsec)));
}

// Exactly the file's size, so the buffer is never larger than the file; a
// file that grows meanwhile is still being written and is refused.
support::Result<std::vector<std::uint8_t>, std::string> read_all(int fd, std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    std::size_t have = 0;
    for (;;) {
        std::uint8_t probe;
        const bool full = have == bytes.size();
        const ssize_t n = full ? read(fd, &probe, 1) : read(fd, bytes.data() + have, bytes.size() - have);
        if (n < 0) {
            if (errno == EINTR) continue;
            return support::err(system_text(errno));
        }
        if (n == 0) break;
        if (full) return support::err(std::string("the file grew while it was read"));
        have += static_cast<std::size_t>(n);
    }
    bytes.resize(have);
    return bytes;
}

}  // namespace

support::Result<std::vector<std::uint8_t>, std::string> take_named_file(const std::string& path,
                                                                       system_clock::time_point requested_at) {
    if (!plain_absolute(path)) return support::err(std::string("not a plain absolute path"));
    const std::size_t slash = path.rfind('/');
    const std::string folder_path = slash == 0 ? "/" : path.substr(0, slash);
    const std::string name = path.substr(slash + 1);
    if (name.empty()) return support::err(std::string("not a file name"));
    if (on_system_tree(path)) return support::err(std::string("the file lies on a system folder"));

    Fd folder{open_folder(folder_path)};
    if (!folder.valid()) {
        if (errno == ELOOP) return support::err(std::string("the folder is reached through a magic link or a loop of links"));
        return support::err(system_text(errno));
    }
    if (const auto where = real_location(folder.get()); where && on_system_tree(*where))
        return support::err(std::string("the file lies on a system folder"));

    Fd file{openat(folder.get(), name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK)};
    if (!file.valid()) {
        if (errno == ELOOP) return support::err(std::string("the file is a symbolic link"));
        return support::err(system_text(errno));
    }
    struct stat st {};
    if (fstat(file.get(), &st) != 0) return support::err(system_text(errno));
    if (!S_ISREG(st.st_mode)) return support::err(std::string("not a regular file"));
    if (st.st_uid != geteuid()) return support::err(std::string("the file belongs to another user"));
    if (change_time(st) < requested_at - kFileClockSlack)
        return support::err(std::string("the file was last changed before the request"));
    if (static_cast<std::uint64_t>(st.st_size) > kMaxImageFileBytes)
        return support::err("the file is too large (" + std::to_string(st.st_size) + " bytes)");
    auto bytes = read_all(file.get(), static_cast<std::size_t>(st.st_size));
    if (!bytes) return bytes;

    // Only the file that was read goes, even if another took its name.
    struct stat now {};
    if (fstatat(folder.get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == st.st_dev &&
        now.st_ino == st.st_ino)
        unlinkat(folder.get(), name.c_str(), 0);
    return bytes;
}

}  // namespace screenshot
