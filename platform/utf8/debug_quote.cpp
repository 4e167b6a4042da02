/*
 * Builds the quoted form by decoding one UTF-8 sequence at a time and choosing a short escape, the
 * original bytes or a hexadecimal escape for it. The last choice rests on printable, which settles
 * ASCII by range and looks up everything else in a table of ranges.
 */
#include "utf8/debug_quote.hpp"

#include <algorithm>
#include <iterator>

#include "utf8/utf8.hpp"

namespace karvel::utf8 {

namespace {

struct CodeRange {
  char32_t first;
  char32_t last;
};

constexpr CodeRange kUnprintable[] = {
#include "unprintable_table.inc"
};

// Digits are filled in from the end of buf: 0x1b stores 'b', then '1'. The do loop gives zero one
// digit, and 32 bits need at most the eight there are.
void append_hex_escape(std::string& out, char32_t c) {
  constexpr char kDigits[] = "0123456789abcdef";
  char buf[8];
  char* end = std::end(buf);
  char* p = end;
  do {
    *--p = kDigits[c & 0xf];
    c >>= 4;
  } while (c != 0);
  out += "\\u{";
  out.append(p, end);
  out += '}';
}

}  // namespace

bool printable(char32_t c) {
  if (c < 0x80) return c >= 0x20 && c < 0x7f;
  // Finds the first range starting above c, so only the one before it can contain c. This needs
  // the table sorted and free of overlaps.
  const auto* it = std::upper_bound(std::begin(kUnprintable), std::end(kUnprintable), c,
                                    [](char32_t v, const CodeRange& r) { return v < r.first; });
  if (it == std::begin(kUnprintable)) return true;
  --it;
  return c > it->last;
}

std::string debug_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    const Decoded d = decode(text.substr(i));
    if (!d.valid) {
      out += "\xEF\xBF\xBD";  // U+FFFD for a byte that is not UTF-8
      // Steps one byte, not d.length, so a cut-off E2 82 shows as two U+FFFD where lossy writes
      // one.
      ++i;
      continue;
    }
    switch (d.code_point) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\0': out += "\\0"; break;
      default:
        if (printable(d.code_point)) {
          out.append(text.substr(i, d.length));
        } else {
          append_hex_escape(out, d.code_point);
        }
    }
    i += d.length;
  }
  out += '"';
  return out;
}

}  // namespace karvel::utf8
