// Content-type detection after the WHATWG MIME Sniffing Standard (section 7, "identifying a
// resource with an unknown MIME type"), limited to the types a browser would act on.
#include <cstdint>

#include "platform/http/wire.hpp"

namespace platform::http {

namespace {

// Guesses a media type from the leading bytes of a body by comparing them with tables of
// signatures, without looking at anything beyond the first 512 bytes. DetectContentType cuts the
// input, then walks the tables in a fixed order and returns at the first hit, so an earlier table
// wins over a later one. The helpers cover three ways of comparing: a plain prefix, bytes under a
// mask, and tags in either letter case after leading whitespace. Input that matches nothing is
// split into text or binary by its control bytes. No state is kept between calls.
constexpr std::size_t kSniffLen = 512;

bool IsWS(unsigned char b) {
  return b == '\t' || b == '\n' || b == '\x0c' || b == '\r' || b == ' ';
}

bool IsTagTerminator(unsigned char b) { return b == ' ' || b == '>'; }

// Input that is all whitespace gives an empty view, which the callers' length checks then turn
// down.
std::string_view SkipWS(std::string_view data) {
  std::size_t i = 0;
  while (i < data.size() && IsWS(static_cast<unsigned char>(data[i]))) ++i;
  return data.substr(i);
}

// An HTML signature: case-insensitive for letters, then a tag-terminating byte.
bool MatchHTML(std::string_view data, std::string_view sig) {
  data = SkipWS(data);
  // The extra byte is the terminator read at the end, so a bare "<html" with nothing after it does
  // not match.
  if (data.size() < sig.size() + 1) return false;
  for (std::size_t i = 0; i < sig.size(); ++i) {
    unsigned char b = static_cast<unsigned char>(data[i]);
    unsigned char s = static_cast<unsigned char>(sig[i]);
    // Clearing bit 0x20 folds lower case onto upper: 'h' (0x68) becomes 'H' (0x48). This works
    // only because the signatures are written in capitals; their other bytes, such as '<' and '!',
    // are compared as they are.
    if (s >= 'A' && s <= 'Z') b &= 0xDF;
    if (b != s) return false;
  }
  // Keeps a short tag from matching a longer one: "<BODY>" fails against "<B" because 'O' follows,
  // which is why both are listed.
  return IsTagTerminator(static_cast<unsigned char>(data[sig.size()]));
}

// The mask must be at least as long as pat, since both are read by the same index. Where the mask
// is zero pat must be zero too, or the entry can never match.
bool MatchMasked(std::string_view data, std::string_view mask, std::string_view pat, bool skip_ws) {
  if (skip_ws) data = SkipWS(data);
  if (data.size() < pat.size()) return false;
  for (std::size_t i = 0; i < pat.size(); ++i) {
    if ((static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(mask[i])) !=
        static_cast<unsigned char>(pat[i])) {
      return false;
    }
  }
  return true;
}

bool HasPrefix(std::string_view data, std::string_view sig) { return data.starts_with(sig); }

bool MatchMP4(std::string_view data) {
  if (data.size() < 12) return false;
  auto u = [&](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(data[i]));
  };
  // The first four bytes are the box length, high byte first: 00 00 00 18 gives 24.
  std::uint32_t box = (u(0) << 24) | (u(1) << 16) | (u(2) << 8) | u(3);
  // The length is held against the already cut input, so a box that runs past it is not
  // recognised. This also keeps the reads in the loop in range.
  if (data.size() < box || box % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  // With a box of 24 this looks at offsets 8, 16 and 20. Three bytes are compared, so "mp41" and
  // "mp42" both count; a box of 8 or less has no brands to look at.
  for (std::size_t st = 8; st < box; st += 4) {
    if (st == 12) continue;  // the minor version
    if (data.substr(st, 3) == "mp4") return true;
  }
  return false;
}

// Tab, line feed, form feed, carriage return and escape (0x1B) are left out, as are bytes from
// 0x80 up, so UTF-8 text is not taken for binary.
bool IsBinaryByte(unsigned char b) {
  return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
}

using namespace std::string_view_literals;

constexpr std::string_view kHTMLSigs[] = {"<!DOCTYPE HTML",
                                          "<HTML",
                                          "<HEAD",
                                          "<SCRIPT",
                                          "<IFRAME",
                                          "<H1",
                                          "<DIV",
                                          "<FONT",
                                          "<TABLE",
                                          "<A",
                                          "<STYLE",
                                          "<TITLE",
                                          "<B",
                                          "<BODY",
                                          "<BR",
                                          "<P",
                                          "<!--"};

struct Masked {
  std::string_view mask;
  std::string_view pat;
  const char* type;
};

// Signatures are built with the sv suffix where they hold zero bytes; a plain literal would end at
// the first one.
struct Exact {
  std::string_view sig;
  const char* type;
};

constexpr Exact kExact[] = {
    {"%PDF-"sv, "application/pdf"},
    {"%!PS-Adobe-"sv, "application/postscript"},
};

// Byte-order marks; the pattern needs four bytes even though the mask ignores some.
constexpr Masked kBOMs[] = {
    {"\xFF\xFF\x00\x00"sv, "\xFE\xFF\x00\x00"sv, "text/plain; charset=utf-16be"},
    {"\xFF\xFF\x00\x00"sv, "\xFF\xFE\x00\x00"sv, "text/plain; charset=utf-16le"},
    {"\xFF\xFF\xFF\x00"sv, "\xEF\xBB\xBF\x00"sv, "text/plain; charset=utf-8"},
};

constexpr Exact kImages[] = {
    {"\x00\x00\x01\x00"sv, "image/x-icon"},
    {"\x00\x00\x02\x00"sv, "image/x-icon"},
    {"BM"sv, "image/bmp"},
    {"GIF87a"sv, "image/gif"},
    {"GIF89a"sv, "image/gif"},
};

// The zero mask bytes at offsets 4 to 7 step over the RIFF length, which differs from file to
// file.
constexpr Masked kRiffLike[] = {
    {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WEBPVP"sv,
     "image/webp"},
};

constexpr Exact kExact2[] = {
    {"\x89PNG\x0D\x0A\x1A\x0A"sv, "image/png"},
    {"\xFF\xD8\xFF"sv, "image/jpeg"},
};

// "AIFF" and "AVI " stand in literals of their own because 'A' is a hex digit and would be read as
// part of the \x00 before it.
constexpr Masked kMedia[] = {
    {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
     "FORM\x00\x00\x00\x00"
     "AIFF"sv,
     "audio/aiff"},
    {"\xFF\xFF\xFF"sv, "ID3"sv, "audio/mpeg"},
    {"\xFF\xFF\xFF\xFF\xFF"sv, "OggS\x00"sv, "application/ogg"},
    {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "MThd\x00\x00\x00\x06"sv, "audio/midi"},
    {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
     "RIFF\x00\x00\x00\x00"
     "AVI "sv,
     "video/avi"},
    {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WAVE"sv,
     "audio/wave"},
};

constexpr Exact kLater[] = {
    {"\x1A\x45\xDF\xA3"sv, "video/webm"},
    {"\x00\x01\x00\x00"sv, "font/ttf"},
    {"OTTO"sv, "font/otf"},
    {"ttcf"sv, "font/collection"},
    {"wOFF"sv, "font/woff"},
    {"wOF2"sv, "font/woff2"},
    {"\x1F\x8B\x08"sv, "application/x-gzip"},
    {"PK\x03\x04"sv, "application/zip"},
    {"Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"},
    {"Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"},
    {"\x00\x61\x73\x6D"sv, "application/wasm"},
};

}  // namespace

// The result points at a string literal, not into data, so it outlives the input. Empty input
// matches no signature and comes out as plain text.
std::string_view DetectContentType(std::string_view data) {
  if (data.size() > kSniffLen) data = data.substr(0, kSniffLen);

  for (std::string_view sig : kHTMLSigs) {
    if (MatchHTML(data, sig)) return "text/html; charset=utf-8";
  }
  // The mask is all ones, so this is an exact, case-sensitive match; the masked form is used for
  // its whitespace skipping.
  if (MatchMasked(data, "\xFF\xFF\xFF\xFF\xFF", "<?xml", true)) return "text/xml; charset=utf-8";
  for (const Exact& e : kExact) {
    if (HasPrefix(data, e.sig)) return e.type;
  }
  // These have to come before the scan for binary bytes: UTF-16 text such as FE FF 00 41 holds a
  // zero byte and would otherwise be called binary.
  for (const Masked& m : kBOMs) {
    if (MatchMasked(data, m.mask, m.pat, false)) return m.type;
  }
  for (const Exact& e : kImages) {
    if (HasPrefix(data, e.sig)) return e.type;
  }
  for (const Masked& m : kRiffLike) {
    if (MatchMasked(data, m.mask, m.pat, false)) return m.type;
  }
  for (const Exact& e : kExact2) {
    if (HasPrefix(data, e.sig)) return e.type;
  }
  for (const Masked& m : kMedia) {
    if (MatchMasked(data, m.mask, m.pat, false)) return m.type;
  }
  if (MatchMP4(data)) return "video/mp4";
  // Embedded OpenType: "LP" at offset 34.
  if (data.size() >= 36 && data.substr(34, 2) == "LP") return "application/vnd.ms-fontobject";
  for (const Exact& e : kLater) {
    if (HasPrefix(data, e.sig)) return e.type;
  }
  // One binary byte within the cut input is enough; one further on goes unseen.
  for (char c : data) {
    if (IsBinaryByte(static_cast<unsigned char>(c))) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace platform::http
