#include "idle/platform_linux/wayland_idle.hpp"

#include "ext-idle-notify-v1-client.h"
#include "idle-client.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace idle::platform_linux {
namespace {

using namespace std::chrono_literals;

// Short, so that the answer is right to the second; the compositor then
// notifies on every pause of a second, which costs two small messages.
constexpr std::uint32_t kTimeoutMs = 1000;
constexpr auto kFirstAnswerWait = 500ms;
// A round trip to a compositor that is alive takes well under a millisecond.
constexpr auto kRoundTripWait = 200ms;

// Counts the time the machine sleeps, as the X server's idle time does.
std::chrono::nanoseconds boot_now() {
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

template <auto Destroy>
struct WlDeleter {
    template <class T>
    void operator()(T* object) const {
        Destroy(object);
    }
};
template <class T, auto Destroy>
using WlPtr = std::unique_ptr<T, WlDeleter<Destroy>>;
using Display = WlPtr<wl_display, wl_display_disconnect>;

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// What the listening thread has seen; read by every caller.
struct Seen {
    enum class Phase { connecting, watching, unsupported, gone };
    std::mutex mutex;
    std::condition_variable changed;
    Phase phase = Phase::connecting;
    std::optional<std::chrono::nanoseconds> last_input;  // set while the compositor says idle
    // No input can be older than the last resume, or than the notification
    // itself; KWin's timers fire a little early, so this bounds its figure.
    std::chrono::nanoseconds known_active{};
    // Round trips asked for by callers and done: once one asked for after an
    // input is done, that input's resume has been seen.
    std::uint64_t asked = 0;
    std::uint64_t done = 0;

    void set(Phase p) {
        {
            std::lock_guard lock(mutex);
            phase = p;
            last_input.reset();
            known_active = boot_now();
        }
        changed.notify_all();
    }
    void idled(bool idle) {
        std::lock_guard lock(mutex);
        const auto now = boot_now();
        if (idle) {
            last_input = std::max(now - std::chrono::milliseconds(kTimeoutMs), known_active);
        } else {
            last_input.reset();
            known_active = now;
        }
    }
};

// The objects of one connection, all owned by the listening thread; the
// display is declared first so that it is disconnected last.
class Listener {
public:
    Listener(Display display, Seen& seen) : display_(std::move(display)), seen_(seen) {}

    // Runs until the compositor goes away or `stop` becomes readable; a
    // round trip for every time `ask` becomes readable.
    void run(int stop, int ask) {
        registry_.reset(wl_display_get_registry(display_.get()));
        if (!registry_) return seen_.set(Seen::Phase::gone);
        wl_registry_add_listener(registry_.get(), &kRegistryListener, this);
        sync_.reset(wl_display_sync(display_.get()));
        if (!sync_) return seen_.set(Seen::Phase::gone);
        wl_callback_add_listener(sync_.get(), &kSyncListener, this);

        wl_display* d = display_.get();
        const int fd = wl_display_get_fd(d);
        for (;;) {
            while (wl_display_prepare_read(d) != 0)
                if (wl_display_dispatch_pending(d) < 0) return seen_.set(Seen::Phase::gone);
            if (unsupported_) {
                wl_display_cancel_read(d);
                return seen_.set(Seen::Phase::unsupported);
            }
            if (wl_display_flush(d) < 0 && errno != EAGAIN) {
                wl_display_cancel_read(d);
                return seen_.set(Seen::Phase::gone);
            }
            pollfd fds[3] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}, {ask, POLLIN, 0}};
            const int ready = poll(fds, 3, -1);
            if (ready < 0 && errno == EINTR) {
                wl_display_cancel_read(d);
                continue;
            }
            if (ready < 0 || fds[1].revents != 0) {
                wl_display_cancel_read(d);
                return seen_.set(Seen::Phase::gone);
            }
            if (fds[0].revents != 0) {
                if (wl_display_read_events(d) < 0) return seen_.set(Seen::Phase::gone);
            } else {
                wl_display_cancel_read(d);
            }
            if (fds[2].revents != 0) {
                std::uint64_t count = 0;
                [[maybe_unused]] const auto got = read(ask, &count, sizeof count);
                round_trip();
            }
            if (wl_display_dispatch_pending(d) < 0) return seen_.set(Seen::Phase::gone);
        }
    }

private:
    struct Global {
        std::uint32_t name = 0;
        bool present = false;
    };

    static void on_global(void* data, wl_registry*, std::uint32_t name, const char* interface, std::uint32_t) {
        auto* self = static_cast<Listener*>(data);
        const auto note = [&](Global& g) {
            if (!g.present) g = {name, true};
        };
        if (std::strcmp(interface, wl_seat_interface.name) == 0) note(self->seat_global_);
        if (std::strcmp(interface, ext_idle_notifier_v1_interface.name) == 0) note(self->notifier_global_);
        if (std::strcmp(interface, org_kde_kwin_idle_interface.name) == 0) note(self->kde_global_);
    }
    static void on_global_remove(void*, wl_registry*, std::uint32_t) {}
    static constexpr wl_registry_listener kRegistryListener = {on_global, on_global_remove};

    // Every global is announced before the first sync is done.
    static void on_sync_done(void* data, wl_callback*, std::uint32_t) {
        auto* self = static_cast<Listener*>(data);
        self->sync_.reset();
        self->watch();
    }
    static constexpr wl_callback_listener kSyncListener = {on_sync_done};

    // One round trip at a time, covering every caller that asked before it was sent.
    void round_trip() {
        if (asking_ || (!notification_ && !kde_timeout_)) return;
        {
            std::lock_guard lock(seen_.mutex);
            if (seen_.done >= seen_.asked) return;
            covering_ = seen_.asked;
        }
        asking_.reset(wl_display_sync(display_.get()));
        if (asking_) wl_callback_add_listener(asking_.get(), &kAskListener, this);
    }
    static void on_round_trip(void* data, wl_callback*, std::uint32_t) {
        auto* self = static_cast<Listener*>(data);
        self->asking_.reset();
        {
            std::lock_guard lock(self->seen_.mutex);
            self->seen_.done = self->covering_;
        }
        self->seen_.changed.notify_all();
        self->round_trip();
    }
    static constexpr wl_callback_listener kAskListener = {on_round_trip};

    template <class T>
    T* bind(const Global& g, const wl_interface* interface) {
        return static_cast<T*>(wl_registry_bind(registry_.get(), g.name, interface, 1));
    }

    void watch() {
        if (!seat_global_.present || (!notifier_global_.present && !kde_global_.present)) {
            unsupported_ = true;
            return;
        }
        seat_.reset(bind<wl_seat>(seat_global_, &wl_seat_interface));
        if (notifier_global_.present) {
            notifier_.reset(bind<ext_idle_notifier_v1>(notifier_global_, &ext_idle_notifier_v1_interface));
            notification_.reset(ext_idle_notifier_v1_get_idle_notification(notifier_.get(), kTimeoutMs, seat_.get()));
            ext_idle_notification_v1_add_listener(notification_.get(), &kNotificationListener, &seen_);
        } else {
            kde_idle_.reset(bind<org_kde_kwin_idle>(kde_global_, &org_kde_kwin_idle_interface));
            kde_timeout_.reset(org_kde_kwin_idle_get_idle_timeout(kde_idle_.get(), seat_.get(), kTimeoutMs));
            org_kde_kwin_idle_timeout_add_listener(kde_timeout_.get(), &kKdeTimeoutListener, &seen_);
        }
        seen_.set(Seen::Phase::watching);
    }

    static void on_idled(void* data, ext_idle_notification_v1*) { static_cast<Seen*>(data)->idled(true); }
    static void on_resumed(void* data, ext_idle_notification_v1*) { static_cast<Seen*>(data)->idled(false); }
    static constexpr ext_idle_notification_v1_listener kNotificationListener = {on_idled, on_resumed};

    static void on_kde_idle(void* data, org_kde_kwin_idle_timeout*) { static_cast<Seen*>(data)->idled(true); }
    static void on_kde_resumed(void* data, org_kde_kwin_idle_timeout*) { static_cast<Seen*>(data)->idled(false); }
    static constexpr org_kde_kwin_idle_timeout_listener kKdeTimeoutListener = {on_kde_idle, on_kde_resumed};

    Display display_;
    Seen& seen_;
    Global seat_global_, notifier_global_, kde_global_;
    bool unsupported_ = false;
    WlPtr<wl_registry, wl_registry_destroy> registry_;
    WlPtr<wl_callback, wl_callback_destroy> sync_;
    WlPtr<wl_callback, wl_callback_destroy> asking_;
    std::uint64_t covering_ = 0;
    WlPtr<wl_seat, wl_seat_destroy> seat_;
    WlPtr<ext_idle_notifier_v1, ext_idle_notifier_v1_destroy> notifier_;
    WlPtr<ext_idle_notification_v1, ext_idle_notification_v1_destroy> notification_;
    WlPtr<org_kde_kwin_idle, org_kde_kwin_idle_destroy> kde_idle_;
    WlPtr<org_kde_kwin_idle_timeout, org_kde_kwin_idle_timeout_release> kde_timeout_;
};

// One connection and the thread that listens on it; stopping it ends the
// thread and drops the connection.
class Watch {
public:
    explicit Watch(Display display)
        : stop_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), ask_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        if (stop_.get() < 0 || ask_.get() < 0) {
            seen_.set(Seen::Phase::gone);
            return;
        }
        thread_ = std::thread(
            [this, d = display.release()] { Listener(Display(d), seen_).run(stop_.get(), ask_.get()); });
    }
    ~Watch() {
        if (!thread_.joinable()) return;
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = write(stop_.get(), &one, sizeof one);
        thread_.join();
    }
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

    bool gone() {
        std::lock_guard lock(seen_.mutex);
        return seen_.phase == Seen::Phase::gone;
    }

    // After a round trip, so that input the compositor had taken before the
    // call counts; a compositor too slow for it gives what was seen so far.
    std::optional<std::uint64_t> answer() {
        std::unique_lock lock(seen_.mutex);
        seen_.changed.wait_for(lock, kFirstAnswerWait, [&] { return seen_.phase != Seen::Phase::connecting; });
        if (seen_.phase != Seen::Phase::watching) return std::nullopt;
        const std::uint64_t ticket = ++seen_.asked;
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = write(ask_.get(), &one, sizeof one);
        seen_.changed.wait_for(lock, kRoundTripWait,
                               [&] { return seen_.done >= ticket || seen_.phase != Seen::Phase::watching; });
        if (seen_.phase != Seen::Phase::watching) return std::nullopt;
        if (!seen_.last_input) return 0;
        const auto idle = boot_now() - *seen_.last_input;
        return idle.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::seconds>(idle).count();
    }

private:
    Seen seen_;
    Fd stop_;
    Fd ask_;
    std::thread thread_;
};

// The socket that WAYLAND_DISPLAY names, as libwayland finds it; empty when
// none is named.
std::string socket_path() {
    const char* display = std::getenv("WAYLAND_DISPLAY");
    if (!display || !*display) return {};
    if (display[0] == '/') return display;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime) return {};
    return std::string(runtime) + "/" + display;
}

class Monitor {
public:
    std::optional<std::uint64_t> seconds() {
        std::lock_guard lock(mutex_);
        const std::string path = socket_path();
        if (path != path_ || (watch_ && watch_->gone())) {
            watch_.reset();
            path_ = path;
        }
        if (path_.empty()) return std::nullopt;
        if (!watch_) {
            // Connecting is one local socket call; the compositor's answers come on the thread.
            Display display(wl_display_connect(path_.c_str()));
            if (!display) return std::nullopt;
            watch_ = std::make_unique<Watch>(std::move(display));
        }
        return watch_->answer();
    }

private:
    std::mutex mutex_;
    std::string path_;
    std::unique_ptr<Watch> watch_;
};

}  // namespace

std::optional<std::uint64_t> wayland_idle_seconds() {
    // The one connection of the process, shared by every thread that asks.
    // Never destroyed: pool threads may still ask while the process exits.
    static Monitor& monitor = *new Monitor;
    return monitor.seconds();
}

}  // namespace idle::platform_linux
