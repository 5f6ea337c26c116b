#pragma once
// The agent's own folders and files (token files, the local store, the logs)
// hold secrets and private data. They may lie in the system's temporary
// directory, where any local user can make a folder or a link first, so each
// folder of the agent's own is opened without following a link and checked
// to belong to this user, and each file is opened the same way inside it.
// What the user owns is kept whatever its mode and narrowed to owner-only
// (folders 0700, files 0600); a link in place of a folder or file, or one
// that another user owns, is refused with a text that names the path.
// Files that other programs of the same user load (the GNOME Shell
// extension) take the same checks with modes that let others read them but
// still let only the user write.
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "support/result.hpp"

namespace support::private_files {

inline constexpr unsigned kDirMode = 0700;
inline constexpr unsigned kFileMode = 0600;
inline constexpr unsigned kSharedDirMode = 0755;
inline constexpr unsigned kSharedFileMode = 0644;

struct Error {
    std::error_code code;
    std::string text;  // names the path
    // A link, or another user's folder or file, stood where ours should be.
    bool refused = false;
};

template <class T>
using Result = support::Result<T, Error>;
using Status = support::Status<Error>;

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    void reset();
    // Closes now and reports what close says, so a late write error is not lost.
    int close();

private:
    int fd_ = -1;
};

// An open folder and its path, for messages and for openers that need a path.
struct Dir {
    Fd fd;
    std::filesystem::path path;
};

// Opens base / own. `base` (the user's data directory or the temporary one)
// is taken as it is, links and owner included; folders missing on the way to
// it are made `mode` (0700 unless told). Each folder of `own` is the agent's:
// made `mode` when missing, set to `mode` when the user owns it, refused when
// it is a link or belongs to another user. `own` may be empty.
Result<Dir> open_dir(const std::filesystem::path& base, const std::filesystem::path& own, unsigned mode = kDirMode);

// Opens `name` inside `dir` with `flags` (O_RDONLY or O_WRONLY, and O_CREAT,
// O_EXCL, O_TRUNC, O_APPEND as needed), never through a link and always
// close-on-exec. A file made here is `mode` (0600 unless told) whatever the
// umask; an existing one of the user's is set to `mode`, and truncated only
// once it has passed the checks. Anything but a regular file is an error.
Result<Fd> open_file(const Dir& dir, std::string_view name, int flags, unsigned mode = kFileMode);

// Puts `bytes` in place as `name` inside `dir`, whole or not at all: they go
// to a new file of `mode` in the same folder, which then takes the name's
// place. A link or another user's file in the name's place is refused and
// left as it is.
Status replace_file(const Dir& dir, std::string_view name, std::string_view bytes, unsigned mode = kFileMode);

// Readies `name` inside `dir` for an opener that takes a path (SQLite): made
// 0600 when missing and `create` is set, refused when it is a link or another
// user's, narrowed to 0600 when it is the user's regular file. A missing file
// without `create`, or something that is not a regular file, is left for the
// opener to deal with.
Status prepare_file(const Dir& dir, std::string_view name, bool create);

// The folder's path with every link on the way resolved, for an opener that
// takes a path and refuses links anywhere on it (SQLite's no-follow open):
// users reach their home or data directory through links (a /home linked to
// /var/home, a ~/.local on another disk). Refused when the path no longer
// leads to the folder held open.
Result<std::filesystem::path> resolved_path(const Dir& dir);

// Removes `name` from `dir`; a missing file is no error. Like the opens, it
// refuses a link or another user's file in the name's place and leaves it.
Status remove_file(const Dir& dir, std::string_view name);

}  // namespace support::private_files
