#pragma once
// Closing the sessions of runs that ended without a stop. Only the one
// running instance does this: a second start hands over and never gets here.
#include "storage/local_store.hpp"
#include "support/time.hpp"

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace timer {

// For every session record not refreshed for `stale_after` by `now` (other
// than those of `keep`: the session this agent runs, and those it stopped
// whose stop row waits in memory for the store), writes the stop row
// at its last-alive time, with its idle seconds, so that the upload loop ships
// it, and removes the record. A record whose session already has a stopped
// row is only removed. Returns the number of sessions closed.
std::size_t close_lost_sessions(storage::LocalStore& store, support::time::Nanos now,
                                std::chrono::seconds stale_after, const std::vector<std::string>& keep);

// The same at start-up, with the default staleness of two refresh periods.
std::size_t close_lost_sessions(storage::LocalStore& store);

}  // namespace timer
