// Decoders of the compressed forms a compiled-in tree keeps (FS::ReadEncoded): gzip and brotli
// back to the original bytes, for the checks that the forms hold exactly the files they stand
// for. Pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform::embed {

// The bytes a gzip stream (RFC 1952) holds, or nothing when it is not one whole valid stream.
std::optional<std::string> Gunzip(std::string_view data);
// The bytes a brotli stream (RFC 7932) holds, or nothing when it is not one whole valid stream.
std::optional<std::string> Unbrotli(std::string_view data);

}  // namespace platform::embed
