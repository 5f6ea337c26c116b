/*
 * Creates and opens folders and files that only the current user may use. Each step goes through a
 * held directory descriptor, so later steps act on the folder already checked. open_dir makes any
 * missing base folders, then walks its own path with mkdirat and openat, refusing links and other
 * users' folders and narrowing their modes. The resulting Dir, a descriptor plus a display path,
 * is what open_file, prepare_file, remove_file, replace_file and resolved_path take. An Error
 * carries an errno code, a text, and a flag that is true only for refused links, foreign owners or
 * a replaced folder. Fd owns one descriptor and closes it on reset or reassignment.
 */
#include "support/private_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace support::private_files {

namespace {

namespace fs = std::filesystem;

std::error_code errno_code(int e) { return {e, std::generic_category()}; }

Error failure(int e, std::string_view what, const fs::path& path) {
    return {errno_code(e), fmt::format("cannot {} {}: {}", what, path.string(), std::strerror(e)), false};
}

Error link_refused(const fs::path& path) {
    return {errno_code(ELOOP), fmt::format("refusing to use {}: it is a symbolic link", path.string()), true};
}

Error owner_refused(const fs::path& path, uid_t owner) {
    return {errno_code(EPERM),
            fmt::format("refusing to use {}: it belongs to another user (uid {})", path.string(), owner), true};
}

// Keeps what the user owns whatever its mode, narrowed; refuses anyone else's.
Status own_and_narrow(int fd, const fs::path& path, mode_t mode) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return support::err(failure(errno, "inspect", path));
    // Ownership is compared with the effective user ID, so a folder owned by root is refused when
    // running as a normal user.
    if (st.st_uid != ::geteuid()) return support::err(owner_refused(path, st.st_uid));
    // Only permission bits are compared, and fchmod runs only when they differ. A 0644 file asked
    // to be 0600 is changed; a 0600 one is left alone.
    if ((st.st_mode & 07777) != mode && ::fchmod(fd, mode) != 0)
        return support::err(failure(errno, "narrow the mode of", path));
    return support::ok();
}

// Every missing folder on the way to `base` is made `mode`, whatever the umask
// (a umask that took the owner's write bit would leave it unusable); existing
// ones are the user's own business and left as they are.
Status make_base(const fs::path& base, mode_t mode) {
    fs::path prefix;
    // For "/home/u/.local/share" the prefixes are "/", "/home", "/home/u" and so on. Any prefix
    // that exists is skipped whatever its type or owner.
    for (const fs::path& part : base) {
        prefix /= part;
        struct stat st {};
        if (::stat(prefix.c_str(), &st) == 0) continue;
        if (errno != ENOENT) return support::err(failure(errno, "create", prefix));
        if (::mkdir(prefix.c_str(), mode) != 0) {
            // EEXIST means another process made the folder between stat and mkdir; that counts as
            // present.
            if (errno == EEXIST) continue;
            return support::err(failure(errno, "create", prefix));
        }
        // mkdir applies the umask, so the mode is set explicitly. O_NOFOLLOW refuses a link put in
        // the folder's place since mkdir.
        const Fd made(::open(prefix.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!made.valid() || ::fchmod(made.get(), mode) != 0)
            return support::err(failure(errno, "set the mode of", prefix));
    }
    return support::ok();
}

Result<Fd> open_own_dir(const Fd& parent, const fs::path& path, const std::string& name, mode_t mode) {
    // An existing entry is tolerated here and judged by the open and the ownership check that
    // follow.
    if (::mkdirat(parent.get(), name.c_str(), mode) != 0 && errno != EEXIST)
        return support::err(failure(errno, "create", path));
    Fd fd(::openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) {
        const int e = errno;
        struct stat st {};
        // O_NOFOLLOW gives ELOOP for a link, and O_DIRECTORY gives ENOTDIR for other non-folders.
        // The lstat-style check tells a link, which is reported as a refusal, from an ordinary
        // failure.
        if ((e == ELOOP || e == ENOTDIR) && ::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(st.st_mode))
            return support::err(link_refused(path));
        return support::err(failure(e, "open", path));
    }
    if (auto owned = own_and_narrow(fd.get(), path, mode); !owned) return support::err(std::move(owned).error());
    return fd;
}

// Refuses a link or another user's file under `name`; anything else, or
// nothing, may be replaced or removed.
Status replaceable(const Dir& dir, const std::string& name) {
    const fs::path path = dir.path / name;
    struct stat st {};
    // AT_SYMLINK_NOFOLLOW inspects the entry itself, never a link's target. A missing entry counts
    // as replaceable.
    if (::fstatat(dir.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return support::ok();
        return support::err(failure(errno, "inspect", path));
    }
    if (S_ISLNK(st.st_mode)) return support::err(link_refused(path));
    if (st.st_uid != ::geteuid()) return support::err(owner_refused(path, st.st_uid));
    return support::ok();
}

Status write_all(const Fd& fd, std::string_view bytes, const fs::path& path) {
    // Loops over partial writes and retries a write interrupted by a signal.
    while (!bytes.empty()) {
        const auto n = ::write(fd.get(), bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return support::err(failure(errno, "write", path));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return support::ok();
}

}  // namespace

// The self-move check keeps reset from closing the descriptor about to be taken. other is left
// holding -1.
Fd& Fd::operator=(Fd&& other) noexcept {
    if (this != &other) {
        reset();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

void Fd::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

// Unlike reset, this returns close's result so callers can see an error reported at close;
// replace_file relies on this.
int Fd::close() { return ::close(std::exchange(fd_, -1)); }

// An empty base means the working directory. Each non-empty part of own is opened relative to the
// previous descriptor. With own "app/logs", dir.path ends in "/app/logs".
Result<Dir> open_dir(const fs::path& base, const fs::path& own, unsigned mode) {
    const fs::path start = base.empty() ? fs::path(".") : base;
    if (auto made = make_base(start, mode); !made) return support::err(std::move(made).error());
    // The base is opened following links; only the parts of own are held to the no-link and owner
    // rules.
    Dir dir{Fd(::open(start.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)), start};
    if (!dir.fd.valid()) return support::err(failure(errno, "open", start));
    for (const fs::path& part : own) {
        if (part.empty()) continue;
        dir.path /= part;
        auto next = open_own_dir(dir.fd, dir.path, part.string(), mode);
        if (!next) return support::err(std::move(next).error());
        // Move-assigning closes the parent's descriptor, so only the deepest folder stays open.
        dir.fd = std::move(next).value();
    }
    return dir;
}

Result<Fd> open_file(const Dir& dir, std::string_view name, int flags, unsigned mode) {
    const fs::path path = dir.path / fs::path(name);
    const std::string file(name);
    // Truncating waits until the file is known to be ours.
    Fd fd(::openat(dir.fd.get(), file.c_str(), (flags & ~O_TRUNC) | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd.valid()) {
        // Within a folder we hold open, ELOOP under O_NOFOLLOW means the name itself is a link.
        if (errno == ELOOP) return support::err(link_refused(path));
        return support::err(failure(errno, "open", path));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return support::err(failure(errno, "inspect", path));
    // A directory is reported as EISDIR, and any other non-regular file, such as a FIFO or device,
    // as EINVAL.
    if (!S_ISREG(st.st_mode)) return support::err(failure(S_ISDIR(st.st_mode) ? EISDIR : EINVAL, "use", path));
    if (auto owned = own_and_narrow(fd.get(), path, mode); !owned) return support::err(std::move(owned).error());
    if ((flags & O_TRUNC) != 0 && ::ftruncate(fd.get(), 0) != 0) return support::err(failure(errno, "truncate", path));
    return fd;
}

// Only regular files are checked and narrowed. A missing name when not creating, a directory, or
// any other file type counts as success with nothing done.
Status prepare_file(const Dir& dir, std::string_view name, bool create) {
    const fs::path path = dir.path / fs::path(name);
    const std::string file(name);
    // Non-blocking, so that a FIFO in the file's place cannot hold the open up.
    Fd fd(::openat(dir.fd.get(), file.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | (create ? O_CREAT : 0),
                   kFileMode));
    if (!fd.valid()) {
        if (errno == ELOOP) return support::err(link_refused(path));
        // EISDIR comes from O_CREAT meeting a directory.
        if ((errno == ENOENT && !create) || errno == EISDIR) return support::ok();
        return support::err(failure(errno, "open", path));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return support::err(failure(errno, "inspect", path));
    if (!S_ISREG(st.st_mode)) return support::ok();
    return own_and_narrow(fd.get(), path, kFileMode);
}

Result<fs::path> resolved_path(const Dir& dir) {
    // realpath resolves every link in dir.path. Comparing the device and inode of the held
    // descriptor with the resolved name detects a folder swapped since it was opened.
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(dir.path.c_str(), nullptr), &std::free);
    if (!real) return support::err(failure(errno, "resolve", dir.path));
    const fs::path path(real.get());
    struct stat held {}, named {};
    if (::fstat(dir.fd.get(), &held) != 0) return support::err(failure(errno, "inspect", dir.path));
    if (::stat(path.c_str(), &named) != 0) return support::err(failure(errno, "inspect", path));
    if (held.st_dev != named.st_dev || held.st_ino != named.st_ino)
        return support::err(Error{errno_code(ESTALE),
                                  fmt::format("refusing to use {}: it was replaced while in use", dir.path.string()),
                                  true});
    return path;
}

Status remove_file(const Dir& dir, std::string_view name) {
    const fs::path path = dir.path / fs::path(name);
    const std::string file(name);
    // The check runs before unlinking. Flag 0 makes unlinkat remove only non-directories, and a
    // name already gone counts as success.
    if (auto checked = replaceable(dir, file); !checked) return checked;
    if (::unlinkat(dir.fd.get(), file.c_str(), 0) != 0 && errno != ENOENT)
        return support::err(failure(errno, "remove", path));
    return support::ok();
}

Status replace_file(const Dir& dir, std::string_view name, std::string_view bytes, unsigned mode) {
    const std::string file(name);
    if (auto checked = replaceable(dir, file); !checked) return checked;
    // Whatever an earlier run left under the new name goes first: removing a
    // name touches nothing outside the folder, not even a link's target.
    const std::string fresh = "." + file + ".new";
    const fs::path fresh_path = dir.path / fresh;
    if (::unlinkat(dir.fd.get(), fresh.c_str(), 0) != 0 && errno != ENOENT)
        return support::err(failure(errno, "remove", fresh_path));
    // O_EXCL guarantees a newly made file, never one left by another process after the unlink
    // above.
    auto fd = open_file(dir, fresh, O_WRONLY | O_CREAT | O_EXCL, mode);
    if (!fd) return support::err(std::move(fd).error());
    auto written = write_all(*fd, bytes, fresh_path);
    // Close's result is checked because a write error can surface only at close.
    if (written && fd->close() != 0) written = support::err(failure(errno, "write", fresh_path));
    // renameat within one folder swaps the name in one step, so readers see either the old content
    // or the new.
    if (written && ::renameat(dir.fd.get(), fresh.c_str(), dir.fd.get(), file.c_str()) != 0)
        written = support::err(failure(errno, "replace", dir.path / file));
    // On any failure the temporary file is removed and the old file stays as it was; this unlink's
    // own result is ignored.
    if (!written) ::unlinkat(dir.fd.get(), fresh.c_str(), 0);
    return written;
}

}  // namespace support::private_files
