#pragma once
// The readers under test. Each target reads one input and checks what must
// hold for every input, not only that nothing crashes: a refusal never
// throws, what is accepted keeps its shape, and what is written back reads
// back the same. A broken rule is returned as its description.
#include <filesystem>
#include <optional>
#include <string>

namespace fuzz {

struct Outcome {
    bool accepted = false;               // the reader took the input
    std::optional<std::string> failure;  // a rule that did not hold
};

// framework::detail::parse_bridge_request with the event operations admitted.
Outcome bridge_message(const std::string& input);

// support::json::parse and the account records read from it.
Outcome json_records(const std::string& input);

// The input as each of the three token files, read back as the signed-in
// state. `root` is the data directory the token files go under; the caller
// points XDG_DATA_HOME at it.
Outcome token_files(const std::string& input, const std::filesystem::path& root);

}  // namespace fuzz
