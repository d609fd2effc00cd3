// The program's application registry and identity, shared by the program's source files.
#pragma once

#include <string>

#include "pkg/service/service.hpp"

namespace quorvel {

// The one registry of the program. Made on first use, so that applications of any source file
// can register while the program initialises, whatever the order of initialisation.
kelvane::service::Apps& apps();

const std::string& appName();
const std::string& version();

}  // namespace quorvel
