/*
 * Serializes either nlohmann JSON flavour to compact text through one template, turning any
 * library exception, such as invalid UTF-8, into an Error result.
 */
#include "support/json_write.hpp"

namespace support::json {

namespace {

template <class J>
Result<std::string, Error> compact(const J& value) {
    try {
        return value.dump();
    } catch (const nlohmann::json::exception& ex) {
        return support::err(Error(detail::fault_of(ex, "")));
    }
}

}  // namespace

Result<std::string, Error> to_compact(const nlohmann::ordered_json& value) { return compact(value); }
Result<std::string, Error> to_compact(const nlohmann::json& value) { return compact(value); }

}  // namespace support::json
