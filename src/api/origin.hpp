#pragma once
// Where a URL leads: its scheme, host and port, the part that must stay the
// same for a redirect to be followed.
#include <optional>
#include <string>
#include <string_view>

namespace api {

// "scheme://host:port", lower-case, with the scheme's default port filled in;
// `url` may be relative to `base`. None when no absolute URL with a host results.
std::optional<std::string> origin_of(std::string_view url, std::string_view base = {});

// True for a plain-http URL whose host is not this machine (localhost or a
// loopback address): its requests, tokens and passwords cross the network in
// the clear.
bool is_unencrypted_remote(std::string_view url);

}  // namespace api
