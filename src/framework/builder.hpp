#pragma once
// Building the application and running its event loop.
#include "support/result.hpp"

#include <any>
#include <functional>
#include <memory>
#include <string>
#include <typeindex>
#include <vector>

#include "framework/config.hpp"
#include "framework/handles.hpp"

namespace framework {

using InvokeHandler = std::function<bool(const AppHandle&, InvocationPtr)>;
using SetupHook = std::function<support::Status<std::string>(const AppHandle&)>;
using SecondInstanceHandler =
    std::function<void(const AppHandle&, std::vector<std::string> args, std::string cwd)>;

class Builder {
public:
    Builder();
    ~Builder();
    Builder& single_instance(SecondInstanceHandler handler);
    template <class T>
    Builder& manage(std::shared_ptr<T> state) {
        return manage_any(typeid(T), std::any(std::move(state)));
    }
    Builder& invoke_handler(InvokeHandler handler);
    Builder& setup(SetupHook hook);

    // Builds the application and runs the event loop. Never returns on
    // success (the process ends through AppHandle::exit or the last window
    // closing); returns the reason when the application cannot run.
    std::string run(Config config, int argc, char** argv);

private:
    Builder& manage_any(std::type_index type, std::any state);
    std::shared_ptr<detail::AppCore> core_;
};

}  // namespace framework
