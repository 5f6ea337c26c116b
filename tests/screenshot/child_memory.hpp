#pragma once
// Work run in a forked child, so that the memory it takes is measured on its
// own and a runaway allocation stays out of the test program.
#include <functional>
#include <string>

namespace screenshot_test {

struct ChildRun {
    bool reported = false;      // the child ended and sent its answer
    std::string text;           // what the work returned
    long peak_growth_kib = 0;   // how far the child's peak resident memory rose while the work ran
};

ChildRun run_in_child(const std::function<std::string()>& work);

// AddressSanitizer's shadow memory and quarantine make memory figures mean
// nothing; there only the outcome is checked.
#ifdef __SANITIZE_ADDRESS__
inline constexpr bool kMemoryFiguresHold = false;
#else
inline constexpr bool kMemoryFiguresHold = true;
#endif

}  // namespace screenshot_test
