#pragma once
// The process's one logger, started at debug level into a temporary folder
// for the whole test program; tests read what it has written so far.
#include <string>

namespace testing_support {

// The current log file's whole text.
std::string captured_log();

}  // namespace testing_support
