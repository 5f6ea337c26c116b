#pragma once
// An X server of the test's own (Xvfb, -noreset so that monitors defined
// through RandR survive their client), for tests whose display state must
// not be shared: idle time, monitor layouts, painted pixels.
#include <string>
#include <vector>

namespace testing_support {

class Xvfb {
public:
    // One screen of width x height at `depth` bits. display() is empty when
    // the server did not start.
    Xvfb(int width, int height, int depth = 24, std::vector<std::string> extra_args = {});
    ~Xvfb();  // stops the server it started, by its pid
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    const std::string& display() const { return display_; }

    // Runs a tool with DISPLAY set to this server; its exit status (-1 when
    // it could not run). The output goes to the test's stderr.
    int run(const std::vector<std::string>& argv) const;

private:
    int pid_ = -1;
    std::string display_;
};

}  // namespace testing_support
