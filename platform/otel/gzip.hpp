// gzip compression (RFC 1952) of a whole buffer. Stateless; safe anywhere.
#pragma once

#include <string>
#include <string_view>

#include "platform/errors/errors.hpp"

namespace platform {

Result<std::string> Gzip(std::string_view data);

}  // namespace platform
