// Proactive negotiation of the content coding (RFC 9110, section 12.5.3): which of the forms a
// server holds of one representation (the bytes themselves, gzip, brotli) to send for a request's
// Accept-Encoding. Pure functions; safe from any thread.
#pragma once

#include <string_view>

#include "platform/http/wire.hpp"

namespace platform::http {

enum class Coding { kIdentity, kGzip, kBrotli };

// A weight ("q" parameter: "0", "0.5", "1.000" and so on) in thousandths; -1 when it does not
// parse.
int ParseQValue(std::string_view q);

// The coding's name in Content-Encoding: "gzip", "br"; empty for identity.
std::string_view CodingName(Coding c);

// The coding to send, from every Accept-Encoding field of request (several fields form one list)
// and the forms at hand:
// - the list is read only up to kMaxListElements elements (wire.hpp), the rest ignored;
// - without the field, or with an empty one, the bytes themselves;
// - otherwise each form gets the weight (q, 0 to 1, default 1) of its own entry ("x-gzip" counts
//   as "gzip", names compare without regard to case), else that of "*"; a weight of 0 refuses
//   the form, and so does being neither listed nor covered by "*", except for identity, which
//   is then acceptable below every weight listed; an entry whose weight does not parse counts as
//   absent, and of two entries for one coding the first counts;
// - the acceptable form of the highest weight wins, ties going to brotli, then gzip, then
//   identity; when every form at hand is refused the bytes themselves are sent all the same
//   (the field is a preference; refusing to answer would help no one).
Coding NegotiateCoding(const Header& request, bool have_gzip, bool have_br);

}  // namespace platform::http
