/*
 * Pins the codec's wire bytes, accepted values and exact error texts against tables of literal
 * rows. The inputs come from small helpers that do their own little-endian packing, so a mistake
 * in the codec's byte order is not mirrored in the expected data. Requests are compared as encoded
 * bytes, while responses and event messages are decoded from built ones, and failures are compared
 * by their whole error chain. The application name is reached through a complete 76-byte message,
 * so padding, decoding and text conversion are exercised together.
 */
#include "event_protocol/event_protocol.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace event_protocol {
namespace {

using Bytes = std::vector<std::uint8_t>;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Packs without using the codec: the shift runs through 0, 8, 16 and 24 and the cast keeps the low
// byte, so 0x1002B becomes 2B 00 01 00.
void put_u32(Bytes& out, std::uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// Each field adds four bytes, so the number of fields sets the record's kind: two make a short
// event message, three a response, four a request.
Bytes u32s(std::initializer_list<std::uint32_t> fields) {
  Bytes out;
  for (auto f : fields) put_u32(out, f);
  return out;
}

// A 76-byte event message; `name` is padded with NULs to the field's 64 bytes.
Bytes full_message(std::uint32_t event_id, std::uint32_t type, const Bytes& name,
                   std::uint32_t state) {
  Bytes out = u32s({event_id, type});
  Bytes field = name;
  // resize would also cut a name longer than 64 bytes, so the record stays at 4 + 4 + 64 + 4 = 76
  // bytes whatever is passed in.
  field.resize(APPLICATION_NAME_SIZE, 0);
  out.insert(out.end(), field.begin(), field.end());
  put_u32(out, state);
  return out;
}

// A literal turned into a string_view ends at its first NUL, so rows that need NUL bytes list them
// one by one instead of using this helper.
Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// ---------------------------------------------------------------------------
// Event ids

TEST(EventIdTest, ValuesNamesFormsAndComponents) {
  struct Row {
    EventId id;
    std::uint32_t value;
    const char* name;
    std::uint32_t component;
  };
  // The rows must keep the order of kAllEventIds, because the loop compares the two by index. The
  // values are written in decimal, separately from the hexadecimal constants: 0x1002B is 65579 and
  // 0x8001C is 524316.
  const Row rows[] = {
      {EventId::CmpDeviceEvtCmpDeviceInteractiveLogin, 65537, "CmpDeviceEvtCmpDeviceInteractiveLogin", 14},
      {EventId::CmpAppEvtStartDone, 65538, "CmpAppEvtStartDone", 2},
      {EventId::CmpAppEvtStopDone, 65540, "CmpAppEvtStopDone", 2},
      {EventId::CmpAppEvtResetDone, 65542, "CmpAppEvtResetDone", 2},
      {EventId::CmpAppEvtExitDone, 65551, "CmpAppEvtExitDone", 2},
      {EventId::CmpAppEvtAllBootprojectsLoaded, 65561, "CmpAppEvtAllBootprojectsLoaded", 2},
      {EventId::CmpAppEvtStateChanged, 65579, "CmpAppEvtStateChanged", 2},
      {EventId::CmpAppEvtCmpAppException, 524316, "CmpAppEvtCmpAppException", 2},
  };
  // A mismatch has to stop the test here, since the loop uses the row number as an index into
  // kAllEventIds and extra rows would read past its end.
  ASSERT_EQ(std::size(rows), kAllEventIds.size());
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.name);
    EXPECT_EQ(kAllEventIds[i], row.id);
    EXPECT_EQ(static_cast<std::uint32_t>(row.id), row.value);
    EXPECT_EQ(name(row.id), row.name);
    EXPECT_EQ(fmt::format("{}", row.id), row.name);    // display form
    EXPECT_EQ(fmt::format("{:?}", row.id), row.name);  // debug form
    EXPECT_EQ(component_id(row.id), row.component);

    const auto request = EventRegisterRequest::for_event(row.id);
    EXPECT_EQ(request, (EventRegisterRequest{0, MessageType::Type1, row.component, row.id}));
    auto encoded = encode_event_register_request(request);
    ASSERT_TRUE(encoded.ok());
    // The expected bytes are built from the row's own numbers, not from the request, so a wrong
    // component or enumerator value cannot appear on both sides and go unnoticed.
    EXPECT_EQ(encoded.value(), u32s({0, 1, row.component, row.value}));
  }
}

TEST(ApplicationStateTest, DebugForms) {
  const std::pair<ApplicationState, const char*> rows[] = {
      {ApplicationState::None, "None"},
      {ApplicationState::Run, "Run"},
      {ApplicationState::Stop, "Stop"},
      {ApplicationState::DebugHaltOnBp, "DebugHaltOnBp"},
      {ApplicationState::AsDebugStep, "AsDebugStep"},
      {ApplicationState::SingleCycle, "SingleCycle"},
  };
  for (std::uint32_t i = 0; i < std::size(rows); ++i) {
    // A row's position doubles as the expected wire number, so the rows have to stay in the order
    // 0 to 5.
    EXPECT_EQ(static_cast<std::uint32_t>(rows[i].first), i);
    EXPECT_EQ(debug_form(rows[i].first), rows[i].second);
    // The state formatter inherits parse from the EventId formatter, which is what accepts the "?"
    // here.
    EXPECT_EQ(fmt::format("{:?}", rows[i].first), rows[i].second);
  }
}

// ---------------------------------------------------------------------------
// Registration request

TEST(EventRegisterRequestTest, EncodesTheWireBytesIntoAnExactBuffer) {
  auto state_changed =
      encode_event_register_request(EventRegisterRequest::for_event(EventId::CmpAppEvtStateChanged));
  ASSERT_TRUE(state_changed.ok());
  // Four fields in wire order: request id 0, message type 1, component 2 and event 0x1002B with
  // its low byte 2B first.
  EXPECT_THAT(state_changed.value(), ElementsAre(0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,
                                                 0x02, 0x00, 0x00, 0x00, 0x2B, 0x00, 0x01, 0x00));
  // reserve promises at least the requested capacity, so this equality also depends on the
  // standard library allocating no more than asked.
  EXPECT_EQ(state_changed.value().capacity(), REQUEST_SIZE);

  auto login = encode_event_register_request(
      EventRegisterRequest::for_event(EventId::CmpDeviceEvtCmpDeviceInteractiveLogin));
  ASSERT_TRUE(login.ok());
  // The login event is the one that maps to the device component, 14, hence 0E where the previous
  // request has 02.
  EXPECT_THAT(login.value(), ElementsAre(0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x0E,
                                         0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00));
}

TEST(EventRegisterRequestTest, SerializeWritesEveryFieldLittleEndian) {
  Bytes out = {0xAA};  // appends behind what is already there
  // The id and the component use a different value in each byte, so a swapped or dropped byte
  // shows up. The component does not belong to this event either: the serializer writes what it is
  // given and derives nothing from the event id.
  serialize_event_register_request(
      {0x04030201, MessageType::Type3, 0x0C0B0A09, EventId::CmpAppEvtCmpAppException}, out);
  EXPECT_THAT(out, ElementsAre(0xAA, 0x01, 0x02, 0x03, 0x04, 0x03, 0x00, 0x00, 0x00, 0x09, 0x0A,
                               0x0B, 0x0C, 0x1C, 0x00, 0x08, 0x00));
}

// ---------------------------------------------------------------------------
// Registration response

TEST(EventRegisterResponseTest, DecodesFromTheFirstTwelveBytes) {
  struct Row {
    const char* what;
    Bytes bytes;
    EventRegisterResponse expected;
  };
  Bytes with_tail = u32s({7, 2, 16});
  // The five extra bytes make the input 17 long. A reader that went on would find a whole field
  // and one byte of another.
  with_tail.insert(with_tail.end(), {0xFF, 0xFF, 0xFF, 0xFF, 0x01});  // not read, not checked
  // Together the rows cover each RegisterResult, and the id 0xFFFFFFFF shows that the response id
  // is not restricted.
  const Row rows[] = {
      {"twelve zero bytes", Bytes(12, 0), {0, MessageType::Type0, RegisterResult::Success}},
      {"no more connections", u32s({0xFFFFFFFF, 3, 17}),
       {0xFFFFFFFF, MessageType::Type3, RegisterResult::NoMoreConnections}},
      {"bytes after the twelfth", with_tail, {7, MessageType::Type2, RegisterResult::NoSuchEvent}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    auto decoded = deserialize_event_register_response(row.bytes);
    ASSERT_TRUE(decoded.ok()) << decoded.error().report();
    EXPECT_EQ(decoded.value(), row.expected);
  }
}

// ---------------------------------------------------------------------------
// Every failure of the two decoders, with its whole error chain (message,
// then causes).

TEST(DecoderFailureTest, EveryFailureGivesItsExactErrorChain) {
  // The bytes alone do not tell which decoder applies: twelve bytes can be a complete response,
  // yet they are a wrong length for an event message.
  enum class Op { Response, Message };
  struct Row {
    const char* what;
    Op op;
    Bytes bytes;
    std::vector<std::string> chain;
  };
  const std::string short_input = "io error: failed to fill whole buffer";
  const std::string size = "Invalid message size";
  // The order of the checks is fixed by these rows. A response's type is checked as soon as its
  // four bytes are read, so {0, 0xFFFFFFFF} reports -1 although the result is missing, while six
  // bytes leave the type incomplete and report short input. The same four FF bytes print as -1 for
  // a type, which is signed, and as 4294967295 for a result, which is not.
  const Row rows[] = {
      // Registration response: fields are read from the front, the first
      // failing one is reported.
      {"empty response", Op::Response, {}, {short_input}},
      {"response id cut short", Op::Response, {0, 0, 0}, {short_input}},
      {"6 bytes, partial type would be invalid", Op::Response, {0, 0, 0, 0, 0xFF, 0xFF},
       {short_input}},
      {"result missing", Op::Response, u32s({0, 1}), {short_input}},
      {"result cut short", Op::Response, Bytes{0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0}, {short_input}},
      {"invalid type before missing result", Op::Response, u32s({0, 0xFFFFFFFF}),
       {"invalid value: -1, expected one of: 0, 1, 2, 3"}},
      {"type -1", Op::Response, u32s({0, 0xFFFFFFFF, 0}),
       {"invalid value: -1, expected one of: 0, 1, 2, 3"}},
      {"type 4", Op::Response, u32s({0, 4, 0}), {"invalid value: 4, expected one of: 0, 1, 2, 3"}},
      {"type reported before result", Op::Response, u32s({0, 0x80000000, 1}),
       {"invalid value: -2147483648, expected one of: 0, 1, 2, 3"}},
      {"result 1", Op::Response, u32s({0, 0, 1}), {"invalid value: 1, expected one of: 0, 17, 16"}},
      {"result 18", Op::Response, u32s({0, 0, 18}),
       {"invalid value: 18, expected one of: 0, 17, 16"}},
      {"result unsigned", Op::Response, u32s({0, 0, 0xFFFFFFFF}),
       {"invalid value: 4294967295, expected one of: 0, 17, 16"}},

      // Short event message.
      {"short, type 7", Op::Message, u32s({0x1002B, 7}),
       {"Failed to deserialize", "invalid value: 7, expected one of: 0, 1, 2, 3"}},
      {"short, type -1", Op::Message, u32s({0, 0xFFFFFFFF}),
       {"Failed to deserialize", "invalid value: -1, expected one of: 0, 1, 2, 3"}},

      // Full event message: type is checked before state.
      {"full, type 4 and state 9", Op::Message, full_message(0x1002B, 4, {}, 9),
       {"Invalid message type"}},
      {"full, type -1", Op::Message, full_message(0x1002B, 0xFFFFFFFF, {}, 1),
       {"Invalid message type"}},
      {"full, state 6", Op::Message, full_message(0x1002B, 0, {}, 6), {"Invalid application state"}},
      {"full, state 0xFFFFFFFF", Op::Message, full_message(0x1002B, 3, {}, 0xFFFFFFFF),
       {"Invalid application state"}},

      // Any other length.
      {"0 bytes", Op::Message, Bytes(0), {size}},
      {"7 bytes", Op::Message, Bytes(7), {size}},
      {"9 bytes", Op::Message, Bytes(9), {size}},
      {"12 bytes", Op::Message, Bytes(12), {size}},
      {"75 bytes", Op::Message, Bytes(75), {size}},
      {"77 bytes", Op::Message, Bytes(77), {size}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    if (row.op == Op::Response) {
      auto decoded = deserialize_event_register_response(row.bytes);
      ASSERT_FALSE(decoded.ok());
      EXPECT_EQ(decoded.error().chain(), row.chain);
    } else {
      auto decoded = decode_event_message(row.bytes);
      ASSERT_FALSE(decoded.ok());
      // The outermost message comes first. Only a short message with a bad type gets added context
      // and so two entries; a bad full message or a wrong length gives one.
      EXPECT_EQ(decoded.error().chain(), row.chain);
    }
  }
}

// ---------------------------------------------------------------------------
// Event messages

TEST(DecodeEventMessageTest, FullMessageKeepsAllFourFieldsWhateverTheEventId) {
  Bytes name = text_bytes("PLC_PRG");
  for (std::uint32_t event_id : {0u, 0x1002Bu, 0xFFFFFFFFu}) {
    SCOPED_TRACE(event_id);
    // Type 3 and state 5 are the highest accepted values, so this also covers the upper bound of
    // both checks.
    auto decoded = decode_event_message(full_message(event_id, 3, name, 5));
    ASSERT_TRUE(decoded.ok()) << decoded.error().report();
    const RawEventMessage* full = decoded.value().full();
    ASSERT_NE(full, nullptr);
    EXPECT_EQ(full->event_id, event_id);
    EXPECT_EQ(full->message_type, MessageType::Type3);
    EXPECT_EQ(full->application_state, ApplicationState::SingleCycle);
    // Seven is the length of "PLC_PRG"; the NUL padding behind it is not compared here.
    EXPECT_THAT(Bytes(full->application_name.begin(), full->application_name.begin() + 7),
                ElementsAreArray(name));
    EXPECT_EQ(decoded.value().event_id(), event_id);
  }
}

TEST(DecodeEventMessageTest, ShortMessageWhateverTheEventId) {
  for (std::uint32_t event_id : {0u, 0x10004u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(event_id);
    auto decoded = decode_event_message(u32s({event_id, 2}));
    ASSERT_TRUE(decoded.ok()) << decoded.error().report();
    // Equality of the underlying variants compares the kind before the contents, so a full message
    // with the same id and type would not match.
    EXPECT_EQ(decoded.value(), EventMessage(ShortEventMessage{event_id, MessageType::Type2}));
    EXPECT_TRUE(decoded.value().is_short());
    // A short message carries no name field, and asking for one must throw rather than look like
    // an empty name.
    EXPECT_THROW((void)decoded.value().application_name(), std::logic_error);
  }
}

// ---------------------------------------------------------------------------
// Application name

TEST(ApplicationNameTest, NameFieldToText) {
  using namespace std::string_literals;
  // The UTF-8 bytes of U+FFFD; each use in an expected text marks one replaced sequence.
  const std::string fffd = "\xEF\xBF\xBD";
  struct Row {
    const char* what;
    Bytes field;  // padded with NULs to 64 bytes
    // Held as std::string because some texts contain NULs: "A", NUL, "B" has length 3, and a plain
    // C string would end after the "A".
    std::string expected;
  };
  // In the maximal subparts row, F1 80 80 is a valid start of a four-byte sequence broken by E1,
  // so its three bytes give one U+FFFD; E1 80 and C2 give one each in the same way. The later 80
  // and BF bytes can start nothing and are replaced singly. In the surrogate row, ED allows a
  // second byte only up to 9F, so A0 is refused and all three bytes are replaced separately.
  const Row rows[] = {
      {"seven letters", text_bytes("Machine"), "Machine"},
      {"all NUL", {}, ""},
      {"inner NUL kept", {'A', 0, 'B'}, "A\0B"s},
      {"leading NUL kept", {0, 'A'}, "\0A"s},
      {"64 letters", Bytes(64, 'q'), std::string(64, 'q')},
      {"FF then NULs", {0xFF}, fffd},
      {"valid multi-byte text", text_bytes("Gr\xC3\xB6\xC3\x9F" "e \xE2\x82\xAC \xF0\x9F\x98\x80"),
       "Gr\xC3\xB6\xC3\x9F" "e \xE2\x82\xAC \xF0\x9F\x98\x80"},
      // One U+FFFD per maximal subpart of an ill-formed sequence.
      {"maximal subparts", {0x61, 0xF1, 0x80, 0x80, 0xE1, 0x80, 0xC2, 0x62, 0x80, 0x63, 0x80, 0xBF, 0x64},
       "a" + fffd + fffd + fffd + "b" + fffd + "c" + fffd + fffd + "d"},
      {"overlong", {0xC0, 0xAF}, fffd + fffd},
      {"overlong three-byte", {0xE0, 0x80, 0xAF}, fffd + fffd + fffd},
      {"surrogate", {0xED, 0xA0, 0x80}, fffd + fffd + fffd},
      {"above U+10FFFF", {0xF4, 0x90, 0x80, 0x80}, fffd + fffd + fffd + fffd},
      {"truncated sequence then NUL", {'x', 0xE2, 0x82}, "x" + fffd},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Padding follows each shorter field, but trailing NULs are dropped before the conversion. In
    // the last row E2 82 therefore ends the input and becomes one U+FFFD with nothing after it.
    auto decoded = decode_event_message(full_message(0x1002B, 0, row.field, 1));
    ASSERT_TRUE(decoded.ok());
    EXPECT_EQ(decoded.value().application_name(), row.expected);
  }
}

TEST(ApplicationNameTest, CharacterCutByTheEndOfTheField) {
  const std::string fffd = "\xEF\xBF\xBD";
  // A three-byte euro sign with one or two of its bytes inside the field, and
  // a four-byte character with three: each becomes a single U+FFFD.
  for (const Bytes& tail : {Bytes{0xE2}, Bytes{0xE2, 0x82}, Bytes{0xF0, 0x9F, 0x98}}) {
    // The letters fill the field up to the cut character, so its last byte is byte 64 and no
    // padding follows: a two-byte tail leaves 62 letters.
    Bytes field(APPLICATION_NAME_SIZE - tail.size(), 'a');
    field.insert(field.end(), tail.begin(), tail.end());
    auto decoded = decode_event_message(full_message(0x1002B, 0, field, 1));
    ASSERT_TRUE(decoded.ok());
    // The state field comes directly after the name in the message, and the conversion must stop
    // at the field's end instead of taking those bytes as a continuation. For the two-byte tail
    // the text is 62 letters plus the three bytes of U+FFFD, 65 bytes in all.
    EXPECT_EQ(decoded.value().application_name(),
              std::string(APPLICATION_NAME_SIZE - tail.size(), 'a') + fffd);
  }
}

}  // namespace
}  // namespace event_protocol
