// Settings read from the environment, beside pkg/env's defaults for the program's own: the
// variables of libraries that follow the OpenTelemetry rules (OTEL_*), and any other the
// platform reads.
//
// A variable that is unset or empty gives nothing, and the caller keeps its default. One that
// holds a value it cannot use gives nothing either, with a warning through the standard logger
// once per variable and value: the rule of the OpenTelemetry specification for an invalid
// setting (warn, and act as if it were unset) rather than a value clamped or half read in
// silence. Numbers are decimal digits alone (no sign, no blanks) within the range the caller
// names, read with text::ParseUint. Where several names are given the first that gives a value
// wins, so a specific variable stands before the general one it refines.
//
// Safe for concurrent use, as far as the environment is: nothing here changes it.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>

namespace platform::setting {

// The value of the first of names that is set and not empty; empty when there is none.
std::string Text(std::initializer_list<const char*> names);

// The number of the first of names that holds a whole number from min to max. A name that
// holds anything else is warned of and passed over.
std::optional<std::uint64_t> Uint(std::initializer_list<const char*> names, std::uint64_t min,
                                  std::uint64_t max);

// Warns that variable `name` holds `value`, which is not `what` (e.g. "a whole number from 1
// to 1000"), and that it is ignored; once per variable and value for the process's life.
void WarnInvalid(const char* name, const std::string& value, const std::string& what);

}  // namespace platform::setting
