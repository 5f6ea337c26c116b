#pragma once
// One instance per desktop session: the first process owns a well-known name
// on the session bus and serves a method that later processes call with
// their arguments and working directory before they exit.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace framework::detail {

inline constexpr const char* kSingleInstanceInterface = "org.SingleInstance.DBus";
inline constexpr const char* kSingleInstanceMethod = "ExecuteCallback";

// "com.example.my-app" -> "com.example.my_app.SingleInstance"
std::string single_instance_bus_name(std::string_view identifier);
// "com.example.my-app" -> "/com/example/my_app/SingleInstance"
std::string single_instance_object_path(std::string_view identifier);

class SingleInstanceGuard {
public:
    // Runs on the guard's own thread for every later start.
    using Callback = std::function<void(std::vector<std::string> args, std::string cwd)>;

    enum class Outcome {
        Owner,       // this process is the first; the guard now serves later starts
        HandedOver,  // another process runs; our arguments went to it
        NoBus,       // no session bus: run without a guard
    };
    struct Start {
        Outcome outcome;
        std::string detail;  // why the bus was unusable or the hand-over failed
    };

    // Blocks until the outcome is known. `guard` is set only for Owner.
    static Start start(const std::string& identifier, const std::vector<std::string>& args,
                       const std::string& cwd, Callback callback,
                       std::unique_ptr<SingleInstanceGuard>& guard);

    ~SingleInstanceGuard();
    SingleInstanceGuard(const SingleInstanceGuard&) = delete;
    SingleInstanceGuard& operator=(const SingleInstanceGuard&) = delete;

    class Thread;

private:
    explicit SingleInstanceGuard(std::unique_ptr<Thread> thread);
    std::unique_ptr<Thread> thread_;
};

}  // namespace framework::detail
