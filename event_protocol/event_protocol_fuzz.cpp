// libFuzzer target of the two decoders of the events socket and of the name
// text conversion. Beyond "no crash, no sanitizer report" it checks that every
// accepted record holds exactly the bytes it was decoded from, that every
// rejected one breaks a rule of the record layout, and that a name text is
// always well-formed UTF-8 and keeps well-formed input unchanged.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "event_protocol/event_protocol.hpp"

namespace {

using namespace event_protocol;

void check(bool condition) {
  if (!condition) std::abort();
}

std::uint32_t u32_at(std::span<const std::uint8_t> b, std::size_t offset) {
  std::uint32_t v = 0;
  for (std::size_t k = 0; k < 4; ++k) v |= static_cast<std::uint32_t>(b[offset + k]) << (8 * k);
  return v;
}

// Well-formedness by decoding each code point and checking its range, an
// approach independent of the converter's table of second-byte ranges.
bool well_formed_utf8(std::string_view s) {
  static constexpr std::uint32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<std::uint8_t>(s[i]);
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (b < 0x80) {
      ++i;
      continue;
    } else if ((b & 0xE0) == 0xC0) {
      len = 2, cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      len = 3, cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      len = 4, cp = b & 0x07;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto c = static_cast<std::uint8_t>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = cp << 6 | (c & 0x3F);
    }
    if (cp < kMinimum[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

void check_name_text(std::span<const std::uint8_t> field, const std::string& text) {
  check(well_formed_utf8(text));
  check(text.empty() || text.back() != '\0');
  const std::string_view input(reinterpret_cast<const char*>(field.data()), field.size());
  if (well_formed_utf8(input)) {
    const auto end = input.find_last_not_of('\0');
    check(text == input.substr(0, end == std::string_view::npos ? 0 : end + 1));
  }
}

void fuzz_response(std::span<const std::uint8_t> b) {
  const auto decoded = deserialize_event_register_response(b);
  const bool fits = b.size() >= kResponseSize;
  const bool type_ok = b.size() < 8 || u32_at(b, 4) < 4;
  const bool result_ok = !fits || u32_at(b, 8) == 0 || u32_at(b, 8) == 16 || u32_at(b, 8) == 17;
  check(decoded.ok() == (fits && type_ok && result_ok));
  if (decoded.ok()) {
    check(decoded->response_id == u32_at(b, 0));
    check(static_cast<std::uint32_t>(decoded->message_type) == u32_at(b, 4));
    check(static_cast<std::uint32_t>(decoded->result) == u32_at(b, 8));
  } else {
    check(decoded.error().chain().size() == 1);
  }
}

void fuzz_message(std::span<const std::uint8_t> b) {
  const auto decoded = decode_event_message(b);
  if (b.size() == SHORT_MESSAGE_SIZE) {
    check(decoded.ok() == (u32_at(b, 4) < 4));
    if (!decoded.ok()) {
      check(decoded.error().chain().size() == 2);
      return;
    }
    const ShortEventMessage* s = decoded->short_form();
    check(s != nullptr && s->event_id == u32_at(b, 0) &&
          static_cast<std::uint32_t>(s->message_type) == u32_at(b, 4));
  } else if (b.size() == EVENT_MESSAGE_SIZE) {
    check(decoded.ok() == (u32_at(b, 4) < 4 && u32_at(b, 72) <= 5));
    if (!decoded.ok()) return;
    const RawEventMessage* f = decoded->full();
    check(f != nullptr && f->event_id == u32_at(b, 0) &&
          static_cast<std::uint32_t>(f->message_type) == u32_at(b, 4) &&
          static_cast<std::uint32_t>(f->application_state) == u32_at(b, 72));
    const auto field = b.subspan(8, APPLICATION_NAME_SIZE);
    check(std::equal(field.begin(), field.end(), f->application_name.begin()));
    check_name_text(field, decoded->application_name());
  } else {
    check(!decoded.ok() && decoded.error().message() == "Invalid message size");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  fuzz_response(bytes);
  fuzz_message(bytes);
  // The name conversion on its own, on inputs of any length and content; the
  // first input byte picks a prefix so that both lengths of the name field
  // and shorter ones are reached.
  if (!bytes.empty()) {
    const auto name = bytes.subspan(1, std::min<std::size_t>(bytes[0], bytes.size() - 1));
    check_name_text(name, application_name_text(name));
  }
  return 0;
}
