#include "platform/http/encoding.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace platform::http {
namespace {

TEST(NegotiateCoding, FollowsWeightsRefusalsAndPreference) {
  constexpr auto kId = Coding::kIdentity;
  constexpr auto kGz = Coding::kGzip;
  constexpr auto kBr = Coding::kBrotli;
  struct Case {
    std::vector<std::string> fields;  // one Accept-Encoding field each; none: the field is absent
    Coding both;                      // with a gzip and a brotli form at hand
    Coding gzip_only;                 // with a gzip form alone
  } cases[] = {
      {{}, kId, kId},
      {{""}, kId, kId},  // an empty field asks for no coding
      {{"gzip, deflate, br"}, kBr, kGz},
      {{"gzip, deflate, br, zstd"}, kBr, kGz},
      {{"br"}, kBr, kId},
      {{"gzip"}, kGz, kGz},
      {{"x-gzip"}, kGz, kGz},
      {{"GZIP, BR"}, kBr, kGz},
      {{"deflate, compress, zstd"}, kId, kId},  // only codings not at hand
      {{"identity"}, kId, kId},
      {{"*"}, kBr, kGz},
      {{"*;q=0"}, kId, kId},         // everything refused: the bytes all the same
      {{"identity;q=0"}, kId, kId},  // nothing else asked for: the bytes all the same
      {{"identity;q=0, gzip"}, kGz, kGz},
      {{"br;q=0, gzip"}, kGz, kGz},
      {{"br;q=0, *"}, kGz, kGz},
      {{"gzip;q=0, *"}, kBr, kId},
      {{"gzip;q=0.9, br;q=0.5"}, kGz, kGz},  // weights before the preference
      {{"gzip;q=0.5, br;q=0.5"}, kBr, kGz},  // a tie goes to brotli
      {{"gzip;q=0.5, identity"}, kId, kId},  // identity listed at a higher weight
      {{"gzip;q=1, identity;q=1"}, kGz, kGz},
      {{"gzip;q=0.001"}, kGz, kGz},
      {{"gzip;q=0.000"}, kId, kId},
      {{"gzip ; Q=0 , br"}, kBr, kId},     // blanks around the separators, "Q"
      {{"gzip;level=9;q=0"}, kId, kId},    // other parameters are skipped
      {{"br;q=2, gzip;q=0.1"}, kGz, kGz},  // a weight that does not parse: the entry is absent
      {{"br;q=1.5"}, kId, kId},
      {{"br;q=0.1234"}, kId, kId},
      {{"br;q=", "gzip"}, kGz, kGz},
      {{"br;q=0, br"}, kId, kId},          // the first entry of a coding counts
      {{"gzip;q=0", "br"}, kBr, kId},      // several fields are one list
      {{",, gzip ,"}, kGz, kGz},           // empty list elements
      {{"brotli, gzipx, br2"}, kId, kId},  // names match whole
  };
  for (const auto& c : cases) {
    Header h;
    std::string shown;
    for (const auto& f : c.fields) {
      h.Add("Accept-Encoding", f);
      shown += "[" + f + "]";
    }
    EXPECT_EQ(NegotiateCoding(h, true, true), c.both) << shown;
    EXPECT_EQ(NegotiateCoding(h, true, false), c.gzip_only) << shown;
    // With no form at hand there is nothing to choose.
    EXPECT_EQ(NegotiateCoding(h, false, false), kId) << shown;
  }
}

TEST(CodingName, IsTheContentEncodingToken) {
  EXPECT_EQ(CodingName(Coding::kGzip), "gzip");
  EXPECT_EQ(CodingName(Coding::kBrotli), "br");
  EXPECT_EQ(CodingName(Coding::kIdentity), "");
}

}  // namespace
}  // namespace platform::http
