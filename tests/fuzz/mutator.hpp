#pragma once
// Random changes to an input, of the kinds that find faults in text readers:
// flipped and replaced bytes, removed, repeated and moved ranges, tokens and
// malformed UTF-8 put in, deep nesting, and pieces of other inputs.
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace fuzz {

class Mutator {
public:
    explicit Mutator(std::uint64_t seed) : random_(seed) {}

    // A new input: `base` changed one to four times, `others` lending pieces.
    std::string mutate(const std::string& base, const std::vector<std::string>& others);
    std::size_t below(std::size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(random_); }

private:
    void change_once(std::string& text, const std::vector<std::string>& others);

    std::mt19937_64 random_;
};

}  // namespace fuzz
