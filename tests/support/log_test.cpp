#include "support/log.hpp"
#include "support/log_setup.hpp"
#include "tests/support/file_places.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace lg = support::log;
using lg::Level;
using testing_support::ScopedEnv;
using testing_support::TempDir;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_file(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
    return names;
}

std::string numbered(int n) {
    char name[32];
    std::snprintf(name, sizeof name, "quorvel_r%05d.log", n);
    return name;
}

// The level word of each line, in order.
std::vector<std::string> levels_of(const std::string& text) {
    static const std::regex level(R"(^\[[^\]]*\] (\w+) )");
    std::vector<std::string> out;
    for (const auto& line : lines_of(text)) {
        std::smatch m;
        if (std::regex_search(line, m, level)) out.push_back(m[1]);
    }
    return out;
}

// Points fd 2 at a temporary file for the capture's lifetime.
class StderrCapture {
public:
    StderrCapture() : file_(std::tmpfile()) {
        std::fflush(stderr);
        saved_ = ::dup(2);
        ::dup2(::fileno(file_), 2);
    }
    ~StderrCapture() {
        std::fflush(stderr);
        ::dup2(saved_, 2);
        ::close(saved_);
        std::fclose(file_);
    }
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    std::string text() const {
        std::fflush(stderr);
        std::string out;
        char buf[4096];
        for (off_t at = 0;;) {
            const ssize_t n = ::pread(::fileno(file_), buf, sizeof buf, at);
            if (n <= 0) break;
            out.append(buf, static_cast<std::size_t>(n));
            at += n;
        }
        return out;
    }

private:
    std::FILE* file_;
    int saved_ = -1;
};

class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* tz) : env_(std::in_place, "TZ", tz) { tzset(); }
    ~ScopedTimeZone() {
        env_.reset();
        tzset();
    }

private:
    std::optional<ScopedEnv> env_;
};

// Each test gets a fresh logger, a fresh directory and its own stderr.
class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override { lg::detail::reset_for_tests(); }
    void TearDown() override { lg::detail::reset_for_tests(); }

    fs::path current() const { return dir.path() / lg::kCurrentFileName; }
    std::string current_text() const { return read_file(current()); }

    void start(std::string_view filter) {
        auto started = lg::start(dir.path(), filter);
        ASSERT_TRUE(started.ok()) << started.error();
    }

    // One call site, so every record has the same length apart from the payload.
    static void log_payload(std::size_t n) { LOG_INFO(lg::kCore, "{}", std::string(n, 'x')); }

    TempDir dir;
    StderrCapture err;
};

// --- line format ---------------------------------------------------------

using namespace std::chrono;

struct FormatCase {
    const char* tz;
    sys_time<microseconds> time;
    Level level;
    std::string_view target;
    const char* file;
    int line;
    const char* expected;
};

constexpr auto kExampleTime = sys_days{year{2026} / 12 / 16} + 6h + 5min + 42s + 123456us;

class FormatLineTest : public ::testing::TestWithParam<FormatCase> {};

TEST_P(FormatLineTest, MatchesTheLineConvention) {
    const auto& c = GetParam();
    ScopedTimeZone tz(c.tz);
    EXPECT_EQ(lg::detail::format_line(c.level, c.target, c.file, c.line, c.time, "hello"), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FormatLineTest,
    ::testing::Values(
        FormatCase{"UTC0", kExampleTime, Level::Info, lg::kCore, "src/app/run.cpp", 42,
                   "[2026-12-16 06:05:42.123456 +00:00] INFO [quorvel_desktop_lib] src/app/run.cpp:42: hello\n"},
        FormatCase{"QRV-05:30", kExampleTime, Level::Error, lg::kTimer, "a.cpp", 1,
                   "[2026-12-16 11:35:42.123456 +05:30] ERROR [quorvel_desktop_lib::timer] a.cpp:1: hello\n"},
        FormatCase{"QRV+07", kExampleTime, Level::Warn, lg::kAuth, "a.cpp", 7,
                   "[2026-12-15 23:05:42.123456 -07:00] WARN [quorvel_desktop_lib::auth] a.cpp:7: hello\n"},
        FormatCase{"QRV+03:30", sys_days{year{2026} / 1 / 2} + 7h + 4min + 5s + 7us, Level::Debug, "x", "b.cpp", 9,
                   "[2026-01-02 03:34:05.000007 -03:30] DEBUG [x] b.cpp:9: hello\n"},
        FormatCase{"UTC0", kExampleTime, Level::Trace, "", nullptr, 0,
                   "[2026-12-16 06:05:42.123456 +00:00] TRACE [<unnamed>] <unnamed>:0: hello\n"},
        FormatCase{"UTC0", kExampleTime, Level::Info, lg::kIdle, "", 3,
                   "[2026-12-16 06:05:42.123456 +00:00] INFO [quorvel_desktop_lib::idle] <unnamed>:3: hello\n"}));

// --- filter grammar ------------------------------------------------------

struct FilterCase {
    const char* filter;
    Level level;
    std::string_view target;
    bool expected;
};

class FilterTest : public ::testing::TestWithParam<FilterCase> {};

TEST_P(FilterTest, DecidesByLongestCoveringPath) {
    const auto& c = GetParam();
    auto filter = lg::Filter::parse(c.filter);
    ASSERT_TRUE(filter.ok()) << filter.error();
    EXPECT_EQ(filter->enabled(c.level, c.target), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FilterTest,
    ::testing::Values(
        FilterCase{"info", Level::Info, lg::kCore, true},
        FilterCase{"info", Level::Debug, lg::kCore, false},
        FilterCase{"info", Level::Warn, "anything", true},
        FilterCase{"InFo", Level::Info, lg::kCore, true},
        FilterCase{"", Level::Error, lg::kCore, true},
        FilterCase{"", Level::Warn, lg::kCore, false},
        FilterCase{"off", Level::Error, lg::kCore, false},
        FilterCase{"trace", Level::Trace, "", true},
        FilterCase{"debug,,info, ", Level::Debug, lg::kCore, false},
        FilterCase{"debug,,info, ", Level::Info, lg::kCore, true},
        FilterCase{"warn,quorvel_desktop_lib::timer=debug", Level::Debug, lg::kTimer, true},
        FilterCase{"warn,quorvel_desktop_lib::timer=debug", Level::Trace, lg::kTimer, false},
        FilterCase{"warn,quorvel_desktop_lib::timer=debug", Level::Debug, "quorvel_desktop_lib::timer::tick", true},
        FilterCase{"warn,quorvel_desktop_lib::timer=debug", Level::Debug, "quorvel_desktop_lib::timerx", false},
        FilterCase{"warn,quorvel_desktop_lib::timer=debug", Level::Info, lg::kCore, false},
        FilterCase{"warn,quorvel_desktop_lib::timer=debug", Level::Warn, lg::kCore, true},
        FilterCase{"quorvel_desktop_lib=trace,quorvel_desktop_lib::sync=off,info", Level::Error, lg::kSync, false},
        FilterCase{"quorvel_desktop_lib=trace,quorvel_desktop_lib::sync=off,info", Level::Trace, lg::kIdle, true},
        FilterCase{"quorvel_desktop_lib=trace,quorvel_desktop_lib::sync=off,info", Level::Debug, "other", false},
        FilterCase{"a::b=trace,a=off", Level::Trace, "a::b::c", true},
        FilterCase{"a=off,a::b=trace", Level::Trace, "a::b::c", true},
        FilterCase{"a=off,a::b=trace", Level::Error, "a::bc", false},
        FilterCase{"quorvel_desktop_lib::auth", Level::Trace, lg::kAuth, true},
        FilterCase{"quorvel_desktop_lib::auth", Level::Warn, lg::kCore, false},
        FilterCase{"quorvel_desktop_lib::auth", Level::Error, lg::kCore, true},
        FilterCase{"quorvel_desktop_lib::auth=", Level::Trace, lg::kAuth, true},
        FilterCase{"a=debug,a=warn", Level::Debug, "a", false},
        FilterCase{" quorvel_desktop_lib = DEBUG ", Level::Debug, lg::kCore, true}));

TEST(FilterParse, RefusesUnknownLevelsAndMissingPaths) {
    for (const char* text : {"info,quorvel_desktop_lib=loud", "=debug", " = info", "a=b=c", "info,a=verbose,"}) {
        auto filter = lg::Filter::parse(text);
        ASSERT_FALSE(filter.ok()) << text;
        EXPECT_NE(filter.error().find(text), std::string::npos) << filter.error();
    }
}

// --- environment ---------------------------------------------------------

TEST(FilterFromEnvironment, FallsBackToInfoWhenUnsetOrNotUtf8) {
    const std::pair<const char*, const char*> cases[] = {
        {nullptr, "info"},
        {"debug", "debug"},
        {"", ""},
        {"quorvel_desktop_lib::timer=d\xc3\xa9" "bug", "quorvel_desktop_lib::timer=d\xc3\xa9" "bug"},
        {"\xff", "info"},
        {"a\xc3(", "info"},
        {"\xc0\xaf", "info"},        // overlong '/'
        {"\xed\xa0\x80", "info"},    // surrogate
        {"\xf4\x90\x80\x80", "info"},  // past U+10FFFF
        {"\xe2\x80", "info"},        // cut short
    };
    for (const auto& [value, expected] : cases) {
        ScopedEnv env(lg::kFilterVariable, value);
        EXPECT_EQ(lg::filter_from_environment(), expected) << (value ? value : "(unset)");
    }
}

TEST(LogDir, UsesTheDataDirElseTheTemporaryDir) {
    {
        ScopedEnv data("XDG_DATA_HOME", "/srv/data");
        EXPECT_EQ(lg::log_dir(), fs::path("/srv/data/com.quorvel.desktop/logs"));
    }
    ScopedEnv data("XDG_DATA_HOME", nullptr);
    ScopedEnv home("HOME", nullptr);
    EXPECT_EQ(lg::log_dir(), fs::temp_directory_path() / "com.quorvel.desktop" / "logs");
}

// --- routing by level and target -----------------------------------------

TEST_F(LoggerTest, WritesTheExactLineFormat) {
    start("info");
    const int line = __LINE__ + 1;
    LOG_INFO(lg::kCore, "Pelvane desktop agent starting\u2026 {}", 7);

    const auto lines = lines_of(current_text());
    ASSERT_EQ(lines.size(), 1u);
    static const std::regex format(
        R"(^\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{6} [+-]\d{2}:\d{2}\] INFO \[quorvel_desktop_lib\] )"
        R"(tests/support/log_test\.cpp:(\d+): Pelvane desktop agent starting\xE2\x80\xA6 7$)");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[0], m, format)) << lines[0];
    EXPECT_EQ(std::stoi(m[1]), line);
    EXPECT_EQ(err.text(), lines[0] + "\n");
}

struct RoutingCase {
    const char* filter;
    std::vector<std::string> in_file;
    std::vector<std::string> on_stderr;
};

class RoutingTest : public LoggerTest, public ::testing::WithParamInterface<RoutingCase> {};

TEST_P(RoutingTest, FileTakesWhatPassesAndStderrOnlyInfoAndAbove) {
    start(GetParam().filter);
    LOG_ERROR(lg::kCore, "e");
    LOG_WARN(lg::kCore, "w");
    LOG_INFO(lg::kCore, "i");
    LOG_DEBUG(lg::kCore, "d");
    LOG_TRACE(lg::kCore, "t");

    const auto file = current_text();
    EXPECT_EQ(levels_of(file), GetParam().in_file);
    EXPECT_EQ(levels_of(err.text()), GetParam().on_stderr);
    // Same line format on both: stderr's lines are the file's first ones.
    EXPECT_TRUE(file.starts_with(err.text()));
}

INSTANTIATE_TEST_SUITE_P(
    Filters, RoutingTest,
    ::testing::Values(RoutingCase{"info", {"ERROR", "WARN", "INFO"}, {"ERROR", "WARN", "INFO"}},
                      RoutingCase{"debug", {"ERROR", "WARN", "INFO", "DEBUG"}, {"ERROR", "WARN", "INFO"}},
                      RoutingCase{"trace", {"ERROR", "WARN", "INFO", "DEBUG", "TRACE"}, {"ERROR", "WARN", "INFO"}},
                      RoutingCase{"warn", {"ERROR", "WARN"}, {"ERROR", "WARN"}}));

TEST_F(LoggerTest, PerTargetLevels) {
    start("warn,quorvel_desktop_lib::timer=debug");
    LOG_DEBUG(lg::kTimer, "timer detail");
    LOG_INFO(lg::kCore, "core lifecycle");
    LOG_WARN(lg::kAuth, "auth failed");
    LOG_DEBUG(lg::kScreenshot, "screenshot detail");

    const auto file = lines_of(current_text());
    ASSERT_EQ(file.size(), 2u);
    EXPECT_NE(file[0].find("] DEBUG [quorvel_desktop_lib::timer] "), std::string::npos) << file[0];
    EXPECT_TRUE(file[0].ends_with(": timer detail")) << file[0];
    EXPECT_NE(file[1].find("] WARN [quorvel_desktop_lib::auth] "), std::string::npos) << file[1];
    EXPECT_EQ(lines_of(err.text()), std::vector<std::string>{file[1]});
}

TEST_F(LoggerTest, DirectWriteObeysTheFilterAndNamesWhatIsMissing) {
    start("info");
    lg::write(Level::Debug, lg::kCore, "f.cpp", 1, "refused");
    lg::write(Level::Info, "", nullptr, 0, "bare");
    EXPECT_EQ(lines_of(current_text()).size(), 1u) << current_text();
    EXPECT_TRUE(current_text().ends_with("] INFO [<unnamed>] <unnamed>:0: bare\n")) << current_text();
}

TEST_F(LoggerTest, ConcurrentRecordsStayWhole) {
    start("info");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 250; ++i) LOG_INFO(lg::kSync, "thread {} record {}", t, i);
        });
    for (auto& thread : threads) thread.join();

    static const std::regex whole(R"(^\[[^\]]+\] INFO \[quorvel_desktop_lib::sync\] [^:]+:\d+: thread \d record \d+$)");
    const auto lines = lines_of(current_text());
    EXPECT_EQ(lines.size(), 1000u);
    for (const auto& line : lines) ASSERT_TRUE(std::regex_match(line, whole)) << line;
}

// --- not started, failed start -------------------------------------------

TEST_F(LoggerTest, NothingIsWrittenBeforeStart) {
    EXPECT_FALSE(lg::enabled(Level::Error, lg::kCore));
    LOG_ERROR(lg::kCore, "too early");
    lg::write(Level::Error, lg::kCore, "f.cpp", 1, "too early");
    EXPECT_TRUE(names_in(dir.path()).empty());
    EXPECT_EQ(err.text(), "");
}

TEST_F(LoggerTest, UnparsableFilterFailsAndNothingIsEverLogged) {
    auto started = lg::start(dir.path(), "info,quorvel_desktop_lib=loud");
    ASSERT_FALSE(started.ok());
    EXPECT_NE(started.error().find("loud"), std::string::npos) << started.error();

    for (auto target : {lg::kCore, lg::kTimer, std::string_view("")})
        EXPECT_FALSE(lg::enabled(Level::Error, target));
    LOG_ERROR(lg::kCore, "lost");
    // A later attempt with a good filter does not bring the logger back.
    EXPECT_FALSE(lg::start(dir.path(), "info").ok());
    LOG_ERROR(lg::kCore, "lost too");

    EXPECT_TRUE(names_in(dir.path()).empty());
    EXPECT_EQ(err.text(), "");
}

TEST_F(LoggerTest, MissingDirectoryFailsWithItsPath) {
    auto started = lg::start(dir.path() / "missing", "info");
    ASSERT_FALSE(started.ok());
    EXPECT_NE(started.error().find((dir.path() / "missing").string()), std::string::npos) << started.error();
    EXPECT_FALSE(lg::enabled(Level::Error, lg::kCore));
}

// --- files at start ------------------------------------------------------

TEST_F(LoggerTest, StartMovesTheOldCurrentFileAfterTheHighestNumber) {
    write_file(dir.path() / numbered(2), "two\n");
    write_file(dir.path() / numbered(7), "seven\n");
    // Names of other shapes are neither counted nor removed.
    for (const char* other : {"quorvel_r12.log", "quorvel_rabcde.log", "other.log"}) write_file(dir.path() / other, "x");
    write_file(current(), "old run\n");

    start("info");
    LOG_INFO(lg::kCore, "Pelvane desktop agent starting\u2026");

    EXPECT_EQ(read_file(dir.path() / numbered(8)), "old run\n");
    EXPECT_EQ(names_in(dir.path()),
              (std::set<std::string>{numbered(2), numbered(7), numbered(8), "quorvel_rCURRENT.log", "quorvel_r12.log",
                                     "quorvel_rabcde.log", "other.log"}));
    const auto lines = lines_of(current_text());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with(": Pelvane desktop agent starting\u2026")) << lines[0];
}

TEST_F(LoggerTest, StartKeepsTheFiveNewestNumberedFiles) {
    for (int n = 0; n <= 5; ++n) write_file(dir.path() / numbered(n), std::to_string(n));
    write_file(current(), "old run\n");

    start("info");

    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{numbered(2), numbered(3), numbered(4), numbered(5),
                                                            numbered(6), "quorvel_rCURRENT.log"}));
    EXPECT_EQ(read_file(dir.path() / numbered(6)), "old run\n");
    EXPECT_EQ(current_text(), "");
}

// --- rotation while running ----------------------------------------------

TEST_F(LoggerTest, RotatesOnTheRecordAfterTheFileGrowsPastTheLimit) {
    start("info");
    log_payload(0);
    const auto overhead = fs::file_size(current());
    // Fill to exactly the limit: reaching it is not growing past it.
    auto remaining = lg::kRotateAfterBytes - overhead;
    constexpr std::uintmax_t kChunk = 1 << 20;
    while (remaining > kChunk + 2 * overhead) {
        log_payload(kChunk);
        remaining -= kChunk + overhead;
    }
    log_payload(remaining - overhead);
    ASSERT_EQ(fs::file_size(current()), lg::kRotateAfterBytes);

    log_payload(1);
    const auto past = fs::file_size(current());
    EXPECT_EQ(past, lg::kRotateAfterBytes + overhead + 1);
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"quorvel_rCURRENT.log"});

    LOG_INFO(lg::kCore, "first after rotation");
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{numbered(0), "quorvel_rCURRENT.log"}));
    EXPECT_EQ(fs::file_size(dir.path() / numbered(0)), past);
    const auto lines = lines_of(current_text());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with(": first after rotation")) << lines[0];
}

TEST_F(LoggerTest, RotationKeepsTheFiveNewestNumberedFiles) {
    for (int n = 0; n <= 4; ++n) write_file(dir.path() / numbered(n), std::to_string(n));
    start("info");
    {
        // The stderr copy of a 5 MiB record is of no interest here.
        StderrCapture quiet;
        log_payload(lg::kRotateAfterBytes);
        LOG_INFO(lg::kCore, "next");
    }

    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{numbered(1), numbered(2), numbered(3), numbered(4),
                                                            numbered(5), "quorvel_rCURRENT.log"}));
    EXPECT_GT(fs::file_size(dir.path() / numbered(5)), lg::kRotateAfterBytes);
    EXPECT_TRUE(current_text().ends_with(": next\n"));
}

// --- start-up entry point ------------------------------------------------

class InitFromEnvironmentTest : public LoggerTest {
protected:
    fs::path expected_dir() const { return dir.path() / "data" / "com.quorvel.desktop" / "logs"; }

    ScopedEnv data_{"XDG_DATA_HOME", (dir.path() / "data").c_str()};
};

TEST_F(InitFromEnvironmentTest, CreatesTheDirectoryAndStartsWithInfo) {
    ScopedEnv filter(lg::kFilterVariable, nullptr);
    EXPECT_EQ(lg::init_from_environment(), expected_dir());
    LOG_INFO(lg::kCore, "started");
    LOG_DEBUG(lg::kCore, "hidden");
    EXPECT_EQ(levels_of(read_file(expected_dir() / lg::kCurrentFileName)), std::vector<std::string>{"INFO"});
}

TEST_F(InitFromEnvironmentTest, BadFilterSaysWhyOnStderrAndRunsWithoutLog) {
    ScopedEnv filter(lg::kFilterVariable, "info,=debug");
    EXPECT_EQ(lg::init_from_environment(), expected_dir());
    LOG_ERROR(lg::kCore, "lost");

    const auto lines = lines_of(err.text());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("failed to start the logger: ")) << lines[0];
    EXPECT_NE(lines[0].find("info,=debug"), std::string::npos) << lines[0];
    EXPECT_TRUE(names_in(expected_dir()).empty());
}

// --- a private place -----------------------------------------------------

TEST_F(InitFromEnvironmentTest, NewFoldersAndFilesAreOwnerOnlyWhateverTheUmask) {
    testing_support::ScopedUmask no_mask(0);
    ASSERT_EQ(lg::init_from_environment(), expected_dir());
    LOG_INFO(lg::kCore, "private");

    EXPECT_EQ(testing_support::mode_of(expected_dir().parent_path()), 0700u);
    EXPECT_EQ(testing_support::mode_of(expected_dir()), 0700u);
    EXPECT_EQ(testing_support::mode_of(expected_dir() / lg::kCurrentFileName), 0600u);
    EXPECT_TRUE(read_file(expected_dir() / lg::kCurrentFileName).ends_with(": private\n"));
}

TEST_F(InitFromEnvironmentTest, ExistingFoldersAndFilesOfTheUserAreKeptAndNarrowed) {
    fs::create_directories(expected_dir());
    write_file(expected_dir() / numbered(3), "older run\n");
    write_file(expected_dir() / lg::kCurrentFileName, "last run\n");
    for (const auto& [path, mode] : {std::pair{expected_dir().parent_path(), 0755}, std::pair{expected_dir(), 0777},
                                     std::pair{expected_dir() / numbered(3), 0644},
                                     std::pair{expected_dir() / lg::kCurrentFileName, 0666}})
        fs::permissions(path, fs::perms(mode));

    ASSERT_EQ(lg::init_from_environment(), expected_dir());
    LOG_INFO(lg::kCore, "this run");

    EXPECT_EQ(names_in(expected_dir()), (std::set<std::string>{numbered(3), numbered(4), "quorvel_rCURRENT.log"}));
    EXPECT_EQ(read_file(expected_dir() / numbered(4)), "last run\n");
    EXPECT_EQ(testing_support::mode_of(expected_dir().parent_path()), 0700u);
    EXPECT_EQ(testing_support::mode_of(expected_dir()), 0700u);
    for (const auto& name : names_in(expected_dir()))
        EXPECT_EQ(testing_support::mode_of(expected_dir() / name), 0600u) << name;
}

// A link or another user's folder in place of a log folder keeps the logger
// from starting: one line on standard error names the path, and nothing is
// written through the link or into the other user's folder.
TEST_F(InitFromEnvironmentTest, LinksAndOtherUsersFoldersAreRefused) {
    using testing_support::Hostility;
    const fs::path app = "com.quorvel.desktop";
    const testing_support::HostilePlace cases[] = {
        {"link in place of the application folder", Hostility::LinkToFolder, app},
        {"link in place of the log folder", Hostility::LinkToFolder, app / "logs"},
        {"application folder made first by another user", Hostility::OtherUsersFolder, app},
        {"log folder of another user", Hostility::OtherUsersFolder, app / "logs"},
    };
    const int not_run = testing_support::for_each_hostile_place(cases, [&](const auto& c, const fs::path& refused,
                                                                           const auto&) {
        lg::detail::reset_for_tests();
        const std::size_t err_before = err.text().size();

        lg::init_from_environment();
        LOG_ERROR(lg::kCore, "must not land anywhere");

        const auto lines = lines_of(err.text().substr(err_before));
        ASSERT_EQ(lines.size(), 1u) << err.text().substr(err_before);
        EXPECT_EQ(lines[0].rfind("failed to start the logger: refusing to use " + refused.string() + ": ", 0), 0u)
            << lines[0];
        EXPECT_FALSE(lg::enabled(Level::Error, lg::kCore));
        if (c.how == Hostility::OtherUsersFolder) EXPECT_TRUE(fs::is_empty(refused));
    });
    if (not_run > 0) GTEST_SKIP() << not_run << " cases need root to give a folder to another user";
}

// Inside the user's own log folder a link in place of the current file is
// moved aside like an old file; the new run writes a file of its own.
TEST_F(InitFromEnvironmentTest, ALinkInPlaceOfTheCurrentFileIsNeverWrittenThrough) {
    for (const auto how : {testing_support::Hostility::LinkToFile, testing_support::Hostility::DanglingLink}) {
        SCOPED_TRACE(static_cast<int>(how));
        lg::detail::reset_for_tests();
        fs::remove_all(dir.path() / "data");
        fs::remove_all(dir.path() / "victim");
        const testing_support::Victim victim(dir.path() / "victim");
        testing_support::plant(how, expected_dir() / lg::kCurrentFileName, victim, 0);

        ASSERT_EQ(lg::init_from_environment(), expected_dir());
        LOG_INFO(lg::kCore, "own file");

        EXPECT_TRUE(victim.untouched());
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(expected_dir() / lg::kCurrentFileName)));
        EXPECT_TRUE(read_file(expected_dir() / lg::kCurrentFileName).ends_with(": own file\n"));
        EXPECT_EQ(testing_support::mode_of(expected_dir() / lg::kCurrentFileName), 0600u);
    }
}

}  // namespace
