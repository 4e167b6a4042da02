/*
 * Checks the text of events, through debug_form() and through fmt, and how CodesysEvent behaves as
 * a value. The texts are compared in full, so any change in spelling, spacing or escaping shows
 * here.
 */
#include "codesys_event_collector/codesys_event.hpp"

#include <gtest/gtest.h>

namespace karvel_bridge::codesys_event_collector {
namespace {

using K = CodesysEvent::Kind;

TEST(CodesysEventDebugForm, VariantsWithoutPayloadAreTheirName) {
  // StateChanged is left out because this constructor throws for it.
  const std::pair<K, const char*> cases[] = {
      {K::StartDone, "StartDone"},
      {K::StopDone, "StopDone"},
      {K::ResetDone, "ResetDone"},
      {K::ExitDone, "ExitDone"},
      {K::AllBootProjectsLoaded, "AllBootProjectsLoaded"},
      {K::AppException, "AppException"},
      {K::DeviceInteractiveLogin, "DeviceInteractiveLogin"},
      {K::RuntimeStart, "RuntimeStart"},
      {K::RuntimeStop, "RuntimeStop"},
  };
  for (const auto& [kind, text] : cases) {
    EXPECT_EQ(debug_form(CodesysEvent(kind)), text);
    EXPECT_EQ(fmt::format("{}", CodesysEvent(kind)), text);
  }
}

TEST(CodesysEventDebugForm, StateChangedQuotesAndEscapesTheName) {
  // The inputs hold real control characters, while the raw strings expect a backslash and a
  // letter: one newline byte becomes the two characters \n. A double quote and a backslash gain a
  // backslash, a single quote does not. The name with an inner NUL needs its length of 3, or it
  // would end after "A".
  const std::pair<std::string, const char*> cases[] = {
      {"App", R"(StateChanged(StateChangedValue { application_name: "App", state: Run }))"},
      {"a\"b\nc", R"(StateChanged(StateChangedValue { application_name: "a\"b\nc", state: Run }))"},
      {std::string("A\0B", 3),
       R"(StateChanged(StateChangedValue { application_name: "A\0B", state: Run }))"},
      {"t\tr\r\\'", R"(StateChanged(StateChangedValue { application_name: "t\tr\r\\'", state: Run }))"},
      // Non-ASCII letters and U+FFFD stay; a control character and a
      // combining accent are escaped.
      {"Ärger\xEF\xBF\xBD\x1b" "e\xCC\x81",
       "StateChanged(StateChangedValue { application_name: \"Ärger\xEF\xBF\xBD\\u{1b}e\\u{301}\", state: Run })"},
  };
  for (const auto& [name, text] : cases) {
    EXPECT_EQ(debug_form(CodesysEvent(StateChangedValue{name, ApplicationState::Run})), text);
  }
  // An empty name still prints its pair of quotes.
  EXPECT_EQ(debug_form(StateChangedValue{"", ApplicationState::DebugHaltOnBp}),
            R"(StateChangedValue { application_name: "", state: DebugHaltOnBp })");
}

TEST(CodesysEvent, CopyIsDeepAndStateChangedNeedsItsValue) {
  CodesysEvent original(StateChangedValue{"App", ApplicationState::Stop});
  CodesysEvent copy = original;
  // Assigning a variant without payload must clear the old payload in the original and leave the
  // copy's name untouched.
  original = CodesysEvent(K::RuntimeStop);
  ASSERT_NE(copy.state_changed(), nullptr);
  EXPECT_EQ(copy.state_changed()->application_name, "App");
  EXPECT_EQ(original.state_changed(), nullptr);
  EXPECT_THROW(CodesysEvent{K::StateChanged}, std::invalid_argument);
}

}  // namespace
}  // namespace karvel_bridge::codesys_event_collector
