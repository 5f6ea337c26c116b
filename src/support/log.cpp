#include "support/log.hpp"

#include "support/log_setup.hpp"
#include "support/private_files.hpp"

#include <fcntl.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace support::log {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kUnnamed = "<unnamed>";
constexpr std::string_view kNumberedPrefix = "quorvel_r";
constexpr std::string_view kSuffix = ".log";

spdlog::level::level_enum to_spdlog(Level level) {
    switch (level) {
        case Level::Error: return spdlog::level::err;
        case Level::Warn: return spdlog::level::warn;
        case Level::Info: return spdlog::level::info;
        case Level::Debug: return spdlog::level::debug;
        case Level::Trace: return spdlog::level::trace;
    }
    return spdlog::level::trace;
}

std::string_view level_name(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::err: return "ERROR";
        case spdlog::level::warn: return "WARN";
        case spdlog::level::info: return "INFO";
        case spdlog::level::debug: return "DEBUG";
        default: return "TRACE";
    }
}

// Local time with microseconds and the offset as +HH:MM.
void append_time(spdlog::log_clock::time_point time, spdlog::memory_buf_t& out) {
    using namespace std::chrono;
    const auto since_epoch = time.time_since_epoch();
    const auto whole = floor<seconds>(since_epoch);
    const auto micros = duration_cast<microseconds>(since_epoch - whole).count();
    const std::time_t t = whole.count();
    std::tm tm{};
    localtime_r(&t, &tm);
    const long offset = tm.tm_gmtoff;
    const long abs_offset = offset < 0 ? -offset : offset;
    fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:06} {}{:02}:{:02}",
                   tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros,
                   offset < 0 ? '-' : '+', abs_offset / 3600, abs_offset % 3600 / 60);
}

// The logger name field carries the record's target, so one formatter serves
// every module path.
class LineFormatter final : public spdlog::formatter {
public:
    void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
        auto out = std::back_inserter(dest);
        dest.push_back('[');
        append_time(msg.time, dest);
        const std::string_view target(msg.logger_name.data(), msg.logger_name.size());
        const std::string_view file = msg.source.filename && *msg.source.filename ? msg.source.filename : kUnnamed;
        fmt::format_to(out, "] {} [{}] {}:{}: ", level_name(msg.level), target.empty() ? kUnnamed : target, file,
                       msg.source.line);
        dest.append(msg.payload.data(), msg.payload.data() + msg.payload.size());
        dest.push_back('\n');
    }

    std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<LineFormatter>(); }
};

spdlog::details::log_msg make_msg(spdlog::log_clock::time_point time, Level level, std::string_view target,
                                  const char* file, int line, std::string_view message) {
    return {time, spdlog::source_loc{file, line, nullptr}, spdlog::string_view_t(target.data(), target.size()),
            to_spdlog(level), spdlog::string_view_t(message.data(), message.size())};
}

std::string errno_text(int code) { return std::strerror(code); }

fs::path current_file(const fs::path& dir) { return dir / kCurrentFileName; }

fs::path numbered_path(const fs::path& dir, std::uint64_t number) {
    return dir / fmt::format("{}{:05}{}", kNumberedPrefix, number, kSuffix);
}

// Only names this logger makes count: "quorvel_r", at least five digits, ".log".
std::optional<std::uint64_t> number_of(std::string_view name) {
    if (!name.starts_with(kNumberedPrefix) || !name.ends_with(kSuffix)) return std::nullopt;
    const std::string_view digits = name.substr(kNumberedPrefix.size(), name.size() - kNumberedPrefix.size() - kSuffix.size());
    if (digits.size() < 5) return std::nullopt;
    std::uint64_t number = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return number;
}

struct NumberedFile {
    std::uint64_t number;
    fs::path path;
};

// Highest number first.
std::vector<NumberedFile> numbered_files(const fs::path& dir) {
    std::vector<NumberedFile> files;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (auto n = number_of(it->path().filename().string())) files.push_back({*n, it->path()});
    std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.number > b.number; });
    return files;
}

void delete_old_numbered_files(const fs::path& dir) {
    const auto files = numbered_files(dir);
    std::error_code ignored;  // a file that will not go is tried again at the next rotation
    for (std::size_t i = kKeptFiles; i < files.size(); ++i) fs::remove(files[i].path, ignored);
}

// Moves the current file to the number after the highest present.
Status<std::string> retire_current(const fs::path& dir) {
    const auto files = numbered_files(dir);
    const auto target = numbered_path(dir, files.empty() ? 0 : files.front().number + 1);
    if (::rename(current_file(dir).c_str(), target.c_str()) != 0)
        return err(fmt::format("cannot move {} to {}: {}", current_file(dir).string(), target.string(), errno_text(errno)));
    delete_old_numbered_files(dir);
    return ok();
}

// Owner-only and never through a link; close-on-exec keeps the desktop tools
// that the agent starts off the file.
Result<private_files::Fd, std::string> open_current(const private_files::Dir& dir) {
    auto fd = private_files::open_file(dir, kCurrentFileName, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND);
    if (!fd) return err(std::move(fd.error().text));
    return std::move(fd).value();
}

// Files of earlier versions were readable by everyone: narrowed here. One
// that is refused or cannot be narrowed is only ever renamed or deleted.
void narrow_existing_files(const private_files::Dir& dir) {
    std::vector<std::string> names{std::string(kCurrentFileName)};
    for (const auto& file : numbered_files(dir.path)) names.push_back(file.path.filename().string());
    for (const auto& name : names) (void)private_files::prepare_file(dir, name, /*create=*/false);
}

bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Writes each record straight to the file with one write call, so a record is
// on disk as soon as it is logged and nothing needs flushing at exit.
class RotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    static Result<std::shared_ptr<RotatingFileSink>, std::string> open(const fs::path& path) {
        // Only opened, never made: the caller chose and made the folder.
        private_files::Dir dir{private_files::Fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)), path};
        if (!dir.fd.valid()) return err(fmt::format("cannot open {}: {}", path.string(), errno_text(errno)));
        narrow_existing_files(dir);
        std::error_code ec;
        // A link in the current file's place is moved aside like a file, never written through.
        if (fs::exists(fs::symlink_status(current_file(path), ec))) {
            if (auto moved = retire_current(path); !moved) return err(std::move(moved.error()));
        } else {
            delete_old_numbered_files(path);
        }
        auto fd = open_current(dir);
        if (!fd) return err(std::move(fd.error()));
        return std::shared_ptr<RotatingFileSink>(new RotatingFileSink(std::move(dir), std::move(fd.value())));
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        if (written_ > kRotateAfterBytes) rotate();
        if (!fd_.valid()) reopen();
        if (!fd_.valid()) return;
        spdlog::memory_buf_t line;
        formatter_->format(msg, line);
        if (write_all(fd_.get(), line.data(), line.size())) written_ += line.size();
    }

    void flush_() override {}

private:
    RotatingFileSink(private_files::Dir dir, private_files::Fd fd)
        : spdlog::sinks::base_sink<std::mutex>(std::make_unique<LineFormatter>()),
          dir_(std::move(dir)),
          fd_(std::move(fd)) {}

    void rotate() {
        // Whatever happens, the count starts over: a directory that refuses the
        // move is not retried on every record.
        written_ = 0;
        if (!retire_current(dir_.path)) return;
        fd_.reset();
        reopen();
    }

    void reopen() {
        if (auto fd = open_current(dir_)) fd_ = std::move(fd.value());
    }

    private_files::Dir dir_;
    private_files::Fd fd_;
    std::uintmax_t written_ = 0;
};

struct Logger {
    Filter filter;
    std::vector<std::shared_ptr<spdlog::sinks::sink>> sinks;
};

// Published once and never freed: records may come from detached threads until
// the process ends, so nothing may tear the logger down at exit.
std::atomic<const Logger*> g_logger{nullptr};
std::atomic<bool> g_start_tried{false};

std::shared_ptr<spdlog::sinks::sink> make_stderr_sink() {
    auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    sink->set_formatter(std::make_unique<LineFormatter>());
    sink->set_level(spdlog::level::info);
    return sink;
}

}  // namespace

bool enabled(Level level, std::string_view target) {
    const Logger* logger = g_logger.load(std::memory_order_acquire);
    return logger != nullptr && logger->filter.enabled(level, target);
}

void write(Level level, std::string_view target, const char* file, int line, std::string_view message) {
    const Logger* logger = g_logger.load(std::memory_order_acquire);
    if (logger == nullptr || !logger->filter.enabled(level, target)) return;
    const auto msg = make_msg(spdlog::log_clock::now(), level, target, file, line, message);
    for (const auto& sink : logger->sinks) {
        if (!sink->should_log(msg.level)) continue;
        try {
            sink->log(msg);
        } catch (...) {
            // A record that cannot be written is dropped; logging never fails its caller.
        }
    }
}

Status<std::string> start(const std::filesystem::path& dir, std::string_view filter_text) {
    if (g_start_tried.exchange(true)) return err(std::string("the logger has already been started once"));
    auto filter = Filter::parse(filter_text);
    if (!filter) return err(std::move(filter.error()));
    auto file = RotatingFileSink::open(dir);
    if (!file) return err(std::move(file.error()));
    auto* logger = new Logger{std::move(filter.value()), {std::move(file.value()), make_stderr_sink()}};
    g_logger.store(logger, std::memory_order_release);
    return ok();
}

namespace detail {

std::string format_line(Level level, std::string_view target, const char* file, int line,
                        std::chrono::system_clock::time_point time, std::string_view message) {
    spdlog::memory_buf_t buf;
    LineFormatter().format(make_msg(time, level, target, file, line, message), buf);
    return fmt::to_string(buf);
}

void reset_for_tests() {
    delete g_logger.exchange(nullptr, std::memory_order_acq_rel);
    g_start_tried.store(false);
}

}  // namespace detail

}  // namespace support::log
