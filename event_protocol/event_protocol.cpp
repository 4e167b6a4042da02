#include "event_protocol/event_protocol.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace event_protocol {

std::string_view name(EventId id) noexcept {
  switch (id) {
    case EventId::CmpDeviceEvtCmpDeviceInteractiveLogin: return "CmpDeviceEvtCmpDeviceInteractiveLogin";
    case EventId::CmpAppEvtStartDone: return "CmpAppEvtStartDone";
    case EventId::CmpAppEvtStopDone: return "CmpAppEvtStopDone";
    case EventId::CmpAppEvtResetDone: return "CmpAppEvtResetDone";
    case EventId::CmpAppEvtExitDone: return "CmpAppEvtExitDone";
    case EventId::CmpAppEvtAllBootprojectsLoaded: return "CmpAppEvtAllBootprojectsLoaded";
    case EventId::CmpAppEvtStateChanged: return "CmpAppEvtStateChanged";
    case EventId::CmpAppEvtCmpAppException: return "CmpAppEvtCmpAppException";
  }
  // Only reachable through a cast from an integer, which the program never does.
  return "UnknownEventId";
}

std::string debug_form(ApplicationState state) {
  switch (state) {
    case ApplicationState::None: return "None";
    case ApplicationState::Run: return "Run";
    case ApplicationState::Stop: return "Stop";
    case ApplicationState::DebugHaltOnBp: return "DebugHaltOnBp";
    case ApplicationState::AsDebugStep: return "AsDebugStep";
    case ApplicationState::SingleCycle: return "SingleCycle";
  }
  return "ApplicationState(" + std::to_string(static_cast<std::uint32_t>(state)) + ")";
}

namespace {

constexpr std::uint32_t kMessageTypeCount = 4;      // 0..3
constexpr std::uint32_t kMaxApplicationState = 5;   // SingleCycle

std::uint32_t load_u32_le(const std::uint8_t* p) noexcept {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

void store_u32_le(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  out.push_back(static_cast<std::uint8_t>(v >> 24));
}

bool valid_message_type(std::uint32_t raw) noexcept { return raw < kMessageTypeCount; }

Error short_input_error() { return Error("io error: failed to fill whole buffer"); }

// "invalid value: <v>, expected one of: <list>"
Error invalid_value_error(const std::string& value, std::string_view expected) {
  std::string text = "invalid value: ";
  text += value;
  text += ", expected one of: ";
  text += expected;
  return Error(std::move(text));
}

// The message type is signed on the wire, so FF FF FF FF is reported as -1.
Error invalid_message_type_error(std::uint32_t raw) {
  return invalid_value_error(std::to_string(static_cast<std::int32_t>(raw)), "0, 1, 2, 3");
}

Error invalid_register_result_error(std::uint32_t raw) {
  return invalid_value_error(std::to_string(raw), "0, 17, 16");
}

// Reads little-endian u32 fields one after the other from the front of a
// byte sequence, failing like a stream that ran dry.
class FieldReader {
 public:
  explicit FieldReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  bool read_u32(std::uint32_t& out) noexcept {
    if (bytes_.size() - pos_ < 4) return false;
    out = load_u32_le(bytes_.data() + pos_);
    pos_ += 4;
    return true;
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

// Appends the lossy UTF-8 form of `in` to `out`, which must have room for
// 3 * in.size() bytes (every input byte may become a three-byte U+FFFD).
// Follows the "maximal subpart" practice: an ill-formed sequence is replaced
// by one U+FFFD per maximal prefix of a well-formed sequence, and a lone
// byte that can start no sequence is replaced on its own.
std::size_t utf8_lossy(std::span<const std::uint8_t> in, char* out) noexcept {
  static constexpr char kReplacement[3] = {'\xEF', '\xBF', '\xBD'};
  std::size_t o = 0;
  std::size_t i = 0;
  const std::size_t n = in.size();
  while (i < n) {
    const std::uint8_t lead = in[i];
    if (lead < 0x80) {
      out[o++] = static_cast<char>(lead);
      ++i;
      continue;
    }
    // Length of the sequence and the allowed range of its second byte, which
    // excludes overlong forms, surrogates and code points above U+10FFFF.
    std::size_t len = 0;
    std::uint8_t lo = 0x80;
    std::uint8_t hi = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      len = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      len = 3;
      if (lead == 0xE0) lo = 0xA0;
      if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      len = 4;
      if (lead == 0xF0) lo = 0x90;
      if (lead == 0xF4) hi = 0x8F;
    }
    std::size_t valid = len == 0 ? 0 : 1;  // bytes of a well-formed prefix
    while (valid != 0 && valid < len && i + valid < n) {
      const std::uint8_t b = in[i + valid];
      const bool ok = valid == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
      if (!ok) break;
      ++valid;
    }
    if (valid != 0 && valid == len) {
      for (std::size_t k = 0; k < len; ++k) out[o++] = static_cast<char>(in[i + k]);
      i += len;
    } else {
      for (char c : kReplacement) out[o++] = c;
      i += valid == 0 ? 1 : valid;
    }
  }
  return o;
}

}  // namespace

void serialize_event_register_request(const EventRegisterRequest& request,
                                      std::vector<std::uint8_t>& out) {
  store_u32_le(out, request.request_id);
  store_u32_le(out, static_cast<std::uint32_t>(request.message_type));
  store_u32_le(out, request.component_id);
  store_u32_le(out, static_cast<std::uint32_t>(request.event_id));
}

Result<std::vector<std::uint8_t>> encode_event_register_request(
    const EventRegisterRequest& request) {
  std::vector<std::uint8_t> out;
  out.reserve(REQUEST_SIZE);
  serialize_event_register_request(request, out);
  return out;
}

Result<EventRegisterResponse> deserialize_event_register_response(
    std::span<const std::uint8_t> bytes) {
  FieldReader reader(bytes);
  std::uint32_t response_id = 0;
  std::uint32_t message_type = 0;
  std::uint32_t result = 0;
  if (!reader.read_u32(response_id)) return short_input_error();
  if (!reader.read_u32(message_type)) return short_input_error();
  if (!valid_message_type(message_type)) return invalid_message_type_error(message_type);
  if (!reader.read_u32(result)) return short_input_error();
  switch (static_cast<RegisterResult>(result)) {
    case RegisterResult::Success:
    case RegisterResult::NoMoreConnections:
    case RegisterResult::NoSuchEvent:
      break;
    default:
      return invalid_register_result_error(result);
  }
  return EventRegisterResponse{response_id, static_cast<MessageType>(message_type),
                               static_cast<RegisterResult>(result)};
}

Result<void> validate_raw_event_message(const RawEventMessage& message) {
  if (!valid_message_type(static_cast<std::uint32_t>(message.message_type))) {
    return Error("Invalid message type");
  }
  if (static_cast<std::uint32_t>(message.application_state) > kMaxApplicationState) {
    return Error("Invalid application state");
  }
  return {};
}

Result<EventMessage> decode_event_message(std::span<const std::uint8_t> bytes) {
  if (bytes.size() == SHORT_MESSAGE_SIZE) {
    const std::uint32_t message_type = load_u32_le(bytes.data() + 4);
    if (!valid_message_type(message_type)) {
      return invalid_message_type_error(message_type).context("Failed to deserialize");
    }
    return EventMessage(
        ShortEventMessage{load_u32_le(bytes.data()), static_cast<MessageType>(message_type)});
  }
  if (bytes.size() == EVENT_MESSAGE_SIZE) {
    const std::uint8_t* p = bytes.data();
    RawEventMessage raw;
    raw.event_id = load_u32_le(p);
    raw.message_type = static_cast<MessageType>(load_u32_le(p + 4));
    std::memcpy(raw.application_name.data(), p + 8, APPLICATION_NAME_SIZE);
    raw.application_state = static_cast<ApplicationState>(load_u32_le(p + 72));
    if (auto checked = validate_raw_event_message(raw); !checked) {
      return std::move(checked).error();
    }
    return EventMessage(raw);
  }
  return Error("Invalid message size");
}

std::string application_name_text(std::span<const std::uint8_t> bytes) {
  // A NUL byte converts to itself and is never part of a longer sequence, so
  // dropping the trailing NULs before the conversion gives the same text as
  // dropping them after it, and spares converting the padding.
  std::size_t len = bytes.size();
  while (len > 0 && bytes[len - 1] == 0) --len;
  bytes = bytes.first(len);
  if (std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b < 0x80; })) {
    return std::string(reinterpret_cast<const char*>(bytes.data()), len);
  }
  // Every input byte becomes at most the three bytes of U+FFFD; the text is
  // allocated once at that bound and then cut to what was written.
  std::string text(3 * len, '\0');
  text.resize(utf8_lossy(bytes, text.data()));
  return text;
}

std::uint32_t EventMessage::event_id() const noexcept {
  return std::visit([](const auto& m) { return m.event_id; }, v_);
}

MessageType EventMessage::message_type() const noexcept {
  return std::visit([](const auto& m) { return m.message_type; }, v_);
}

std::string EventMessage::application_name() const {
  const Full* raw = full();
  if (raw == nullptr) {
    throw std::logic_error("application_name asked of a short event message");
  }
  return application_name_text(raw->application_name);
}

}  // namespace event_protocol
