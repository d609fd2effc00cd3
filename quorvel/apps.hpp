// The program's application registry and identity, shared by the program's source files.
#pragma once

#include <string>

#include "pkg/service/service.hpp"
#include "platform/errors/errors.hpp"

namespace quorvel {

// The one registry of the program. Made on first use, so that applications of any source file
// can register while the program initialises, whatever the order of initialisation.
kelvane::service::Apps& apps();

const std::string& appName();
const std::string& version();

// What the run of the harness means for the process: the server-closed error, whether alone,
// wrapped or one member of a combined error, is the clean end of a stop, so no error.
inline platform::Error runResult(const platform::Error& err) {
  if (!err || platform::Is(err, platform::ErrServerClosed)) return {};
  return err;
}

}  // namespace quorvel
