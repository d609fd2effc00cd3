// The Date field of answers.
//
// DateNow gives the current time as an HTTP-date ("Mon, 02 Jan 2006 15:04:05 GMT"), rebuilt at
// most once a second per thread; the view stays valid on the calling thread until its next
// call. Safe to call from any thread.
#pragma once

#include <string_view>

namespace platform::http {

std::string_view DateNow();

}  // namespace platform::http
