/*
 * Turns a health-check record into compact JSON and back. Parsing is one forward pass: a Reader
 * holds a view of the bytes and a single position, and its methods call one another downwards from
 * document to container to typed value, each leaving the position just behind what it consumed.
 * Problems travel as thrown Failure objects, and parse_storage turns them into an Error, so
 * Failure does not leave this code. Line and column are not tracked while reading; they are
 * counted from the start of the input when a Failure is built. Reported positions therefore depend
 * on which bytes were taken before the throw, so reordering a take and a throw changes messages.
 */
#include "storage.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>

#include "utf8/debug_quote.hpp"
#include "utf8/utf8.hpp"

namespace karvel_healthcheck {

using karvel::platform::Error;
using karvel::platform::Result;

namespace {

// Used in both directions: indexed by a nibble when writing escapes, and searched when reading
// them, where the index found is the digit's value. The letters must stay lower case because
// read_hex4 lowers its input before searching.
constexpr std::string_view kHexDigits = "0123456789abcdef";

// ---------------------------------------------------------------------------
// Texts of the values named in "invalid type" messages.

// Shortest round-trip digits of a finite double, laid out as plain decimal
// for magnitudes from 1e-5 up to 1e16 and in exponent form otherwise
// ("1.5", "1000.0", "0.0001", "1e16", "1.5e-7", "-0.0").
std::string float_text(double value) {
  // The value must be finite, which from_parts ensures by rejecting infinity. The sign is written
  // first and everything after works on the magnitude; signbit is used because a comparison with
  // zero would miss -0.0.
  std::string out;
  if (std::signbit(value)) out += '-';
  if (value == 0) return out + "0.0";

  std::array<char, 64> buf{};
  // Without a precision argument to_chars yields the fewest digits that read back as the same
  // double, so 64 bytes are ample and the error code is not examined.
  auto res = std::to_chars(buf.data(), buf.data() + buf.size(), std::fabs(value),
                           std::chars_format::scientific);
  std::string_view sci(buf.data(), static_cast<std::size_t>(res.ptr - buf.data()));
  auto e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  // atoi accepts the explicit plus sign and leading zeros of an exponent such as "+03".
  int exp10 = std::atoi(std::string(sci.substr(e + 1)).c_str());
  const int length = static_cast<int>(digits.size());
  const int kk = exp10 + 1;  // 10^(kk-1) <= value < 10^kk
  // k is how many zeros the digits need to reach the decimal point; negative means the point falls
  // inside or before them. For 1000, digits "1" and exponent 3 give kk 4 and k 3, hence "1000.0".
  // For 1.5, digits "15" give kk 1 and k -1, hence "1.5".
  const int k = kk - length;

  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(kk - length), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    // For 0.0001 kk is -3, so three zeros go between the point and the digit.
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

// Encodes one code point in one to four bytes, taking six bits per continuation byte: U+00E9
// becomes C3 A9. Surrogates are not checked here; read_unicode_escape combines or rejects them
// before calling.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | cp >> 6);
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | cp >> 12);
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | cp >> 18);
    out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Powers of ten 1e0 to 1e308, each the correctly rounded double.
const std::array<double, 309>& powers_of_ten() {
  // Filled on first use and then shared; initialization of a function-local static is thread-safe.
  // The text has no decimal point, so the locale's point character cannot affect strtod. The
  // longest text, "1e308", fits the buffer with its terminator.
  static const std::array<double, 309> table = [] {
    std::array<double, 309> t{};
    for (int i = 0; i < 309; ++i) {
      char text[8];
      std::snprintf(text, sizeof text, "1e%d", i);
      t[static_cast<std::size_t>(i)] = std::strtod(text, nullptr);
    }
    return t;
  }();
  return table;
}

// ---------------------------------------------------------------------------
// The reader.

// A rejection. `line` 0 means its place is not known yet: the message came
// from the record's own checks and takes the place where the reader is when
// the enclosing value is done.
struct Failure {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;
};

// A number as read: unsigned, negative, or floating point.
struct Number {
  // Tells which one of the three value fields is meaningful; the other two stay zero.
  enum class Kind { Unsigned, Signed, Float } kind;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;

  std::string unexpected_text() const {
    switch (kind) {
      case Kind::Unsigned: return "integer `" + std::to_string(u) + "`";
      case Kind::Signed: return "integer `" + std::to_string(i) + "`";
      case Kind::Float: break;
    }
    return "floating point `" + float_text(f) + "`";
  }
};

constexpr const char* kEofValue = "EOF while parsing a value";
constexpr const char* kEofList = "EOF while parsing a list";
constexpr const char* kEofObject = "EOF while parsing an object";
constexpr const char* kEofString = "EOF while parsing a string";
constexpr const char* kControlCharacter = "control character (\\u0000-\\u001F) found while parsing a string";
constexpr const char* kStructExpected = "struct HealthCheckStorage";
constexpr const char* kLengthExpected = "struct HealthCheckStorage with 2 elements";

bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Would `a * 10 + digit` exceed `max`?
template <class T>
bool overflows(T a, T digit, T max) {
  // Tests before multiplying, so nothing wraps. For the 64-bit maximum, max / 10 is
  // 1844674407370955161 and max % 10 is 5: that prefix may still take the digit 5 but not 6.
  return a >= max / 10 && (a > max / 10 || digit > max % 10);
}

class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}

  HealthCheckStorage read_document() {
    // The record is complete here, so only white space may follow; a second value or a stray
    // bracket rejects the whole input.
    HealthCheckStorage out = read_struct();
    if (skip_white_space()) throw peek_error("trailing characters");
    return out;
  }

 private:
  // --- position and bytes --------------------------------------------------

  std::optional<unsigned char> peek() const {
    if (at_ < in_.size()) return static_cast<unsigned char>(in_[at_]);
    return std::nullopt;
  }
  // Returns 0 both at the end and for a NUL byte. That suits callers testing for particular
  // characters, since 0 matches none of them; where the end needs its own message, peek is used
  // instead.
  int peek_or_null() const { return at_ < in_.size() ? static_cast<unsigned char>(in_[at_]) : 0; }
  std::optional<unsigned char> next() {
    if (at_ < in_.size()) return static_cast<unsigned char>(in_[at_++]);
    return std::nullopt;
  }
  int next_or_null() { return at_ < in_.size() ? static_cast<unsigned char>(in_[at_++]) : 0; }
  // Has no bounds check: call it only after a peek has shown that a byte is there.
  void eat() { ++at_; }

  std::optional<unsigned char> skip_white_space() {
    while (auto c = peek()) {
      if (*c != ' ' && *c != '\n' && *c != '\t' && *c != '\r') return c;
      eat();
    }
    return std::nullopt;
  }

  Failure failure_at(std::size_t index, std::string message) const {
    Failure f{std::move(message), 1, 0};
    for (std::size_t k = 0; k < index; ++k) {
      if (in_[k] == '\n') {
        ++f.line;
        f.column = 0;
      } else {
        ++f.column;
      }
    }
    return f;
  }
  // At the reader's place: after the last byte taken.
  Failure error(std::string message) const { return failure_at(at_, std::move(message)); }
  // Including the byte just looked at.
  Failure peek_error(std::string message) const {
    // The clamp keeps the count inside the input when the reader is already at its end.
    return failure_at(std::min(in_.size(), at_ + 1), std::move(message));
  }
  // Leaves a known position untouched, so an inner syntax error keeps its exact spot while a
  // record-level message gets the current one.
  void place(Failure& f) const {
    if (f.line == 0) f = error(std::move(f.message));
  }

  // --- the record ----------------------------------------------------------

  HealthCheckStorage read_struct() {
    auto c = skip_white_space();
    if (!c) throw peek_error(kEofValue);
    try {
      if (*c == '[') {
        eat();
        return read_container([this] { return read_array_form(); }, [this] { end_array(); });
      }
      if (*c == '{') {
        eat();
        return read_container([this] { return read_object_form(); }, [this] { end_object(); });
      }
      throw invalid_type(kStructExpected);
    } catch (Failure& f) {
      // The exception is caught by reference and rethrown with a bare throw, so the position
      // filled in here travels on with the same object.
      place(f);
      throw;
    }
  }

  // The closing bracket is read even after the contents failed, since that
  // decides where a failure without a place of its own is reported; the
  // contents' failure wins over the bracket's.
  template <class Contents, class End>
  HealthCheckStorage read_container(Contents contents, End end) {
    std::optional<HealthCheckStorage> value;
    std::optional<Failure> failure;
    try {
      value = contents();
    } catch (Failure& f) {
      failure = std::move(f);
    }
    // For {"version":"1"} the missing field is noticed at the brace, the brace is then taken, and
    // the message says column 15. After a duplicate key the bracket check fails on the colon
    // without taking it, so the place stays behind the second key.
    try {
      end();
    } catch (Failure& f) {
      if (!failure) failure = std::move(f);
    }
    if (failure) throw std::move(*failure);
    // Reaching this point means contents returned normally, so the optional holds a value.
    return std::move(*value);
  }

  HealthCheckStorage read_object_form() {
    std::optional<std::string> version;
    std::optional<bool> check_result;
    bool first = true;
    while (auto key = next_key(first)) {
      if (*key == "version") {
        // Checked before the colon and value are read, so a repeated field is reported even if its
        // second value is malformed.
        if (version) throw Failure{"duplicate field `version`"};
        object_colon();
        version = read_string();
      } else if (*key == "checkResult") {
        if (check_result) throw Failure{"duplicate field `checkResult`"};
        object_colon();
        check_result = read_bool();
      } else {
        object_colon();
        skip_value();
      }
    }
    // When both fields are absent, this one is reported.
    if (!version) throw Failure{"missing field `version`"};
    if (!check_result) throw Failure{"missing field `checkResult`"};
    return HealthCheckStorage{std::move(*version), *check_result};
  }

  // The order is fixed: version first, then the result. A third element is not looked for here; it
  // remains for end_array, which rejects it as trailing characters.
  HealthCheckStorage read_array_form() {
    bool first = true;
    if (!next_element(first)) throw Failure{"invalid length 0, expected " + std::string(kLengthExpected)};
    std::string version = read_string();
    if (!next_element(first)) throw Failure{"invalid length 1, expected " + std::string(kLengthExpected)};
    bool check_result = read_bool();
    return HealthCheckStorage{std::move(version), check_result};
  }

  // Steps over the comma in front of every entry of an array or object but
  // the first. Nothing at the closing bracket, else the entry's first byte.
  std::optional<unsigned char> next_entry(bool& first, char close, const char* eof, const char* expected_comma) {
    auto c = skip_white_space();
    if (!c) throw peek_error(eof);
    // Tested before the comma rules, so an empty container ends normally. The bracket is not
    // taken; end_array or end_object does that.
    if (*c == close) return std::nullopt;
    if (*c == ',' && !first) {
      eat();
      c = skip_white_space();
    } else if (first) {
      // A comma in front of the first entry also lands here and is returned as if it began the
      // entry, so the caller rejects it: "key must be a string" in an object, "expected value" in
      // an array.
      first = false;
    } else {
      throw peek_error(expected_comma);
    }
    if (!c) throw peek_error(kEofValue);
    // Reachable only after a comma was taken, since the bracket was already ruled out above.
    if (*c == close) throw peek_error("trailing comma");
    return c;
  }

  // The next key of an object, or nothing at its closing brace.
  std::optional<std::string> next_key(bool& first) {
    auto c = next_entry(first, '}', kEofObject, "expected `,` or `}`");
    if (!c) return std::nullopt;
    if (*c != '"') throw peek_error("key must be a string");
    eat();
    return read_string_body();
  }

  // Whether another element follows in an array.
  bool next_element(bool& first) { return next_entry(first, ']', kEofList, "expected `,` or `]`").has_value(); }

  void object_colon() {
    auto c = skip_white_space();
    if (!c) throw peek_error(kEofObject);
    if (*c != ':') throw peek_error("expected `:`");
    eat();
  }

  void end_object() {
    auto c = skip_white_space();
    if (!c) throw peek_error(kEofObject);
    if (*c == '}') return eat();
    if (*c == ',') throw peek_error("trailing comma");
    throw peek_error("trailing characters");
  }

  void end_array() {
    auto c = skip_white_space();
    if (!c) throw peek_error(kEofList);
    if (*c == ']') return eat();
    if (*c == ',') {
      eat();
      auto d = skip_white_space();
      // The comma has already been taken, so the message points at the byte after it.
      if (d && *d == ']') throw peek_error("trailing comma");
      throw peek_error("trailing characters");
    }
    throw peek_error("expected `,` or `]`");
  }

  // --- typed values --------------------------------------------------------

  std::string read_string() {
    auto c = skip_white_space();
    if (!c) throw peek_error(kEofValue);
    if (*c != '"') throw invalid_type("a string");
    eat();
    return read_string_body();
  }

  bool read_bool() {
    auto c = skip_white_space();
    if (!c) throw peek_error(kEofValue);
    if (*c == 't') {
      eat();
      expect_word("rue");
      return true;
    }
    if (*c == 'f') {
      eat();
      expect_word("alse");
      return false;
    }
    throw invalid_type("a boolean");
  }

  // Reads the value in front of the reader, which has the wrong type, and
  // names what it is.
  Failure invalid_type(const std::string& expected) {
    // Scalars are consumed, so the error lies behind them: a lone 7 gives "invalid type: integer
    // `7`, expected struct HealthCheckStorage" at column 1. Arrays and objects are only named,
    // leaving the position in front of the bracket. A malformed scalar throws its own syntax error
    // from inside, which replaces the type mismatch.
    std::string found;
    switch (peek_or_null()) {
      case 'n': eat(); expect_word("ull"); found = "null"; break;
      case 't': eat(); expect_word("rue"); found = "boolean `true`"; break;
      case 'f': eat(); expect_word("alse"); found = "boolean `false`"; break;
      case '-': eat(); found = read_number(false).unexpected_text(); break;
      case '"': eat(); found = "string " + karvel::utf8::debug_quote(read_string_body()); break;
      case '[': found = "sequence"; break;
      case '{': found = "map"; break;
      default:
        if (!is_digit(peek_or_null())) return peek_error("expected value");
        found = read_number(true).unexpected_text();
        break;
    }
    return error("invalid type: " + found + ", expected " + expected);
  }

  // The caller has already taken the word's first letter. A wrong byte is taken before the throw,
  // so the reported column includes it.
  void expect_word(std::string_view rest) {
    for (char expected : rest) {
      auto c = next();
      if (!c) throw error(kEofValue);
      if (*c != static_cast<unsigned char>(expected)) throw error("expected ident");
    }
  }

  // --- strings -------------------------------------------------------------

  static bool ends_plain_run(unsigned char c) { return c == '"' || c == '\\' || c < 0x20; }

  // The rest of a string after its opening quote, escapes resolved; the
  // result must be valid UTF-8.
  std::string read_string_body() {
    std::string out;
    // Marks the start of the current run of ordinary bytes, which is copied in one piece when a
    // quote, backslash or control byte ends it.
    std::size_t start = at_;
    while (true) {
      while (at_ < in_.size() && !ends_plain_run(static_cast<unsigned char>(in_[at_]))) ++at_;
      if (at_ == in_.size()) throw error(kEofString);
      char c = in_[at_];
      out.append(in_.substr(start, at_ - start));
      // The ending byte is taken before it is examined, so both errors below point behind it.
      ++at_;
      if (c == '"') {
        // Checked once over the finished text, after the closing quote; bytes from 0x80 up pass
        // through the runs unexamined until then.
        if (!karvel::utf8::is_valid(out)) throw error("invalid unicode code point");
        return out;
      }
      if (c != '\\') throw error(kControlCharacter);
      read_escape(out);
      // The next run begins behind the escape; otherwise the escape's raw characters would be
      // copied too.
      start = at_;
    }
  }

  void read_escape(std::string& out) {
    auto c = next();
    if (!c) throw error(kEofString);
    switch (*c) {
      case '"': out += '"'; return;
      case '\\': out += '\\'; return;
      case '/': out += '/'; return;
      case 'b': out += '\b'; return;
      case 'f': out += '\f'; return;
      case 'n': out += '\n'; return;
      case 'r': out += '\r'; return;
      case 't': out += '\t'; return;
      case 'u': return read_unicode_escape(out);
      default: throw error("invalid escape");
    }
  }

  void read_unicode_escape(std::string& out) {
    std::uint16_t n1 = read_hex4();
    // A trailing surrogate may not come first. The range test below then lets every value outside
    // the surrogates through as a complete code point.
    if (n1 >= 0xDC00 && n1 <= 0xDFFF) throw error("lone leading surrogate in hex escape");
    if (n1 < 0xD800 || n1 > 0xDBFF) return append_utf8(out, n1);
    // A leading surrogate must be followed by \u and a trailing one.
    for (unsigned char want : {'\\', 'u'}) {
      auto c = peek();
      if (!c) throw error(kEofString);
      eat();
      if (*c != want) throw error("unexpected end of hex escape");
    }
    std::uint16_t n2 = read_hex4();
    if (n2 < 0xDC00 || n2 > 0xDFFF) throw error("lone leading surrogate in hex escape");
    // Each half supplies ten bits: D83D gives 3D and DE00 gives 200, which join to F600, and
    // adding 10000 yields U+1F600.
    append_utf8(out, ((static_cast<char32_t>(n1) - 0xD800) << 10 | (n2 - 0xDC00)) + 0x10000);
  }

  std::uint16_t read_hex4() {
    // With fewer than four bytes left the reader jumps to the end, so the message places the error
    // at the end of the input.
    if (in_.size() - at_ < 4) {
      at_ = in_.size();
      throw error(kEofString);
    }
    std::uint16_t n = 0;
    bool ok = true;
    for (int k = 0; k < 4; ++k) {
      auto d = kHexDigits.find(static_cast<char>(std::tolower(static_cast<unsigned char>(in_[at_++]))));
      if (d == std::string_view::npos) ok = false;
      // All four characters are taken even after a bad one, so the error lies behind the group.
      // The mask keeps a failed search from disturbing more than n, which is then discarded.
      n = static_cast<std::uint16_t>(n << 4 | (d & 0xF));
    }
    if (!ok) throw error("invalid escape");
    return n;
  }

  // --- numbers -------------------------------------------------------------

  Number read_number(bool positive) {
    // For a negative number the caller has already taken the minus sign and passes false.
    auto c = next();
    if (!c) throw error(kEofValue);
    if (*c == '0') {
      // Zero must stand alone in front of a point or exponent, so 01 is rejected here.
      if (is_digit(peek_or_null())) throw peek_error("invalid number");
      return number_tail(positive, 0);
    }
    if (*c < '1' || *c > '9') throw error("invalid number");
    std::uint64_t significand = *c - '0';
    while (is_digit(peek_or_null())) {
      auto digit = static_cast<std::uint64_t>(peek_or_null() - '0');
      if (overflows<std::uint64_t>(significand, digit, UINT64_MAX)) {
        // The digit that does not fit has not been taken; long_integer sees it again and counts
        // it.
        return float_number(long_integer(positive, significand));
      }
      eat();
      significand = significand * 10 + digit;
    }
    return number_tail(positive, significand);
  }

  static Number float_number(double f) { return Number{Number::Kind::Float, 0, 0, f}; }

  // Decides the kind: a point or exponent makes a float even for whole values such as 1e2, while a
  // plain non-negative integer stays unsigned.
  Number number_tail(bool positive, std::uint64_t significand) {
    int c = peek_or_null();
    if (c == '.') return float_number(decimal(positive, significand, 0));
    if (c == 'e' || c == 'E') return float_number(exponent(positive, significand, 0));
    if (positive) return Number{Number::Kind::Unsigned, significand, 0, 0};
    // Negative integers that do not fit, and minus zero, become floats.
    auto neg = static_cast<std::int64_t>(0 - significand);
    // For 5 the negated value is -5 and stays an integer, as does 9223372036854775808, the
    // smallest signed value. One more wraps to a positive result, and zero stays zero, so both
    // come here.
    if (neg >= 0) return float_number(-static_cast<double>(significand));
    return Number{Number::Kind::Signed, 0, neg, 0};
  }

  // Digits beyond 64 bits only scale the value.
  double long_integer(bool positive, std::uint64_t significand) {
    // 18446744073709551616 arrives as 1844674407370955161 with the 6 unread; skipping it raises
    // exp to 1, so the magnitude is kept and the last digit lost.
    std::int32_t exp = 0;
    while (true) {
      int c = peek_or_null();
      if (is_digit(c)) {
        eat();
        ++exp;
      } else if (c == '.') {
        return decimal(positive, significand, exp);
      } else if (c == 'e' || c == 'E') {
        return exponent(positive, significand, exp);
      } else {
        return from_parts(positive, significand, exp);
      }
    }
  }

  // Digits after the point extend the significand and lower the exponent: 1.25 becomes 125 with
  // exponent -2. The exponent passed in is nonzero when long_integer has already dropped digits.
  double decimal(bool positive, std::uint64_t significand, std::int32_t exp_before_point) {
    eat();
    std::int32_t exp_after_point = 0;
    while (is_digit(peek_or_null())) {
      auto digit = static_cast<std::uint64_t>(peek_or_null() - '0');
      if (overflows<std::uint64_t>(significand, digit, UINT64_MAX)) {
        return decimal_overflow(positive, significand, exp_before_point + exp_after_point);
      }
      eat();
      significand = significand * 10 + digit;
      --exp_after_point;
    }
    // At least one digit must follow the point. peek separates input that ends here from input
    // that goes on with something else.
    if (exp_after_point == 0) {
      if (peek()) throw peek_error("invalid number");
      throw peek_error(kEofValue);
    }
    std::int32_t exp = exp_before_point + exp_after_point;
    int c = peek_or_null();
    if (c == 'e' || c == 'E') return exponent(positive, significand, exp);
    return from_parts(positive, significand, exp);
  }

  // Drops the remaining fraction digits. Unlike those in long_integer they do not change the
  // exponent, because they lie to the right of the digits already kept.
  double decimal_overflow(bool positive, std::uint64_t significand, std::int32_t exp) {
    while (is_digit(peek_or_null())) eat();
    int c = peek_or_null();
    if (c == 'e' || c == 'E') return exponent(positive, significand, exp);
    return from_parts(positive, significand, exp);
  }

  // The written exponent is added to the one the point produced: 1.5e3 arrives as 15 with -1 and
  // leaves as 15 with 2, which is 1500.
  double exponent(bool positive, std::uint64_t significand, std::int32_t starting_exp) {
    eat();
    bool positive_exp = true;
    if (peek_or_null() == '+') {
      eat();
    } else if (peek_or_null() == '-') {
      eat();
      positive_exp = false;
    }
    auto first = next();
    if (!first) throw error(kEofValue);
    if (!is_digit(*first)) throw error("invalid number");
    std::int32_t exp = *first - '0';
    for (int c = peek_or_null(); is_digit(c); c = peek_or_null()) {
      eat();
      std::int32_t digit = c - '0';
      if (overflows<std::int32_t>(exp, digit, INT32_MAX)) {
        // An exponent this large is zero or out of range.
        if (significand != 0 && positive_exp) throw error("number out of range");
        while (is_digit(peek_or_null())) eat();
        // The rest of the digits were consumed first so that the reader stands behind the number.
        // Zero keeps its sign.
        return positive ? 0.0 : -0.0;
      }
      exp = exp * 10 + digit;
    }
    // Summed in 64 bits because two 32-bit values can exceed their own range; the clamp then
    // brings the sum back to what from_parts accepts.
    std::int64_t final_exp = positive_exp ? std::int64_t{starting_exp} + exp : std::int64_t{starting_exp} - exp;
    final_exp = std::clamp<std::int64_t>(final_exp, INT32_MIN, INT32_MAX);
    return from_parts(positive, significand, static_cast<std::int32_t>(final_exp));
  }

  double from_parts(bool positive, std::uint64_t significand, std::int32_t exp) {
    const auto& pow10 = powers_of_ten();
    double f = static_cast<double>(significand);
    while (true) {
      // Widened before negating, since the smallest 32-bit value has no positive counterpart in
      // its own type.
      std::uint64_t magnitude = exp < 0 ? 0 - static_cast<std::uint64_t>(static_cast<std::int64_t>(exp))
                                        : static_cast<std::uint64_t>(exp);
      if (magnitude < pow10.size()) {
        if (exp >= 0) {
          f *= pow10[magnitude];
          if (std::isinf(f)) throw error("number out of range");
        } else {
          f /= pow10[magnitude];
        }
        break;
      }
      // Zero needs no further scaling, so 0e400 is zero rather than out of range. This also ends
      // the loop early once repeated division has underflowed.
      if (f == 0) break;
      if (exp >= 0) throw error("number out of range");
      // Very small exponents are applied in steps the table can cover: 12345e-320 is first divided
      // by 1e308, leaving exponent -12 for the next round. Each step brings exp closer to zero, so
      // the loop ends.
      f /= 1e308;
      exp += 308;
    }
    return positive ? f : -f;
  }

  // --- skipped values ------------------------------------------------------

  // Walks one well-formed value of any kind and depth without recursion: the
  // open arrays and objects are kept on `frames_`.
  void skip_value() {
    frames_.clear();
    // The innermost open container is kept here and only those around it are on the stack. In
    // [{"a":1}] the stack holds just "[" while the object is being read.
    std::optional<char> enclosing;
    while (true) {
      auto c = skip_white_space();
      if (!c) throw peek_error(kEofValue);
      std::optional<char> opened;
      switch (*c) {
        case 'n': eat(); expect_word("ull"); break;
        case 't': eat(); expect_word("rue"); break;
        case 'f': eat(); expect_word("alse"); break;
        case '-': eat(); skip_integer(); break;
        case '"': eat(); skip_string_body(); break;
        case '[':
        case '{':
          // The container being left for a nested one is saved first, so that closing the inner
          // one can return to it.
          if (enclosing) frames_.push_back(*std::exchange(enclosing, std::nullopt));
          eat();
          opened = static_cast<char>(*c);
          break;
        default:
          if (!is_digit(*c)) throw peek_error("expected value");
          skip_integer();
          break;
      }

      bool accept_comma;
      char frame;
      if (opened) {
        // Right after an opening bracket a comma is not allowed, but a first entry without one is.
        // After a finished value it is the reverse.
        accept_comma = false;
        frame = *opened;
      } else if (enclosing) {
        accept_comma = true;
        frame = *std::exchange(enclosing, std::nullopt);
      } else if (!frames_.empty()) {
        accept_comma = true;
        frame = frames_.back();
        frames_.pop_back();
      } else {
        // A scalar with nothing open around it was the whole value.
        return;
      }

      // Close every container that ends here; stop at a comma or at the
      // first element or member of a container just opened.
      while (true) {
        auto d = skip_white_space();
        if (!d) throw peek_error(frame == '[' ? kEofList : kEofObject);
        if (*d == ',' && accept_comma) {
          eat();
          // A closing bracket right after this comma is not tested here: the next step then
          // rejects it as "expected value" in an array or "key must be a string" in an object.
          break;
        }
        if ((*d == ']' && frame == '[') || (*d == '}' && frame == '{')) {
          eat();
          if (frames_.empty()) return;
          frame = frames_.back();
          frames_.pop_back();
          // The container just closed was itself an element of the outer one, so a comma or
          // another closing bracket must follow.
          accept_comma = true;
          continue;
        }
        if (accept_comma) throw peek_error(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`");
        break;
      }

      // An object's key and colon are passed here, so each round of the outer loop begins in front
      // of a value.
      if (frame == '{') {
        auto d = skip_white_space();
        if (!d) throw peek_error(kEofObject);
        if (*d != '"') throw peek_error("key must be a string");
        eat();
        skip_string_body();
        d = skip_white_space();
        if (!d) throw peek_error(kEofObject);
        if (*d != ':') throw peek_error("expected `:`");
        eat();
      }
      enclosing = frame;
    }
  }

  // A skipped string's escapes are checked for form only, and its bytes are
  // not checked for UTF-8.
  void skip_string_body() {
    while (true) {
      while (at_ < in_.size() && !ends_plain_run(static_cast<unsigned char>(in_[at_]))) ++at_;
      if (at_ == in_.size()) throw error(kEofString);
      char c = in_[at_];
      if (c == '"') {
        ++at_;
        return;
      }
      // Thrown before the byte is taken, so the place lies in front of the control character;
      // read_string_body reports the place behind it.
      if (c != '\\') throw error(kControlCharacter);
      ++at_;
      auto e = next();
      if (!e) throw error(kEofString);
      if (*e == 'u') {
        // Only the four hex digits matter here, so a lone surrogate that read_unicode_escape would
        // reject passes in a skipped value.
        read_hex4();
      } else if (std::string_view("\"\\/bfnrt").find(static_cast<char>(*e)) == std::string_view::npos) {
        throw error("invalid escape");
      }
    }
  }

  // Follows the same grammar as read_number but computes nothing, so a skipped 1e999 is accepted
  // although read_number would call it out of range.
  void skip_integer() {
    int c = next_or_null();
    if (c == '0') {
      if (is_digit(peek_or_null())) throw peek_error("invalid number");
    } else if (c >= '1' && c <= '9') {
      while (is_digit(peek_or_null())) eat();
    } else {
      throw error("invalid number");
    }
    c = peek_or_null();
    if (c == '.') {
      eat();
      bool digits = false;
      while (is_digit(peek_or_null())) {
        eat();
        digits = true;
      }
      if (!digits) throw peek_error("invalid number");
      c = peek_or_null();
    }
    if (c == 'e' || c == 'E') {
      eat();
      if (peek_or_null() == '+' || peek_or_null() == '-') eat();
      // At the end of input this takes nothing and sees 0, which is not a digit, so a missing
      // exponent digit is reported in the same way.
      if (!is_digit(next_or_null())) throw error("invalid number");
      while (is_digit(peek_or_null())) eat();
    }
  }

  // A view only: the bytes must outlive the reader.
  std::string_view in_;
  std::size_t at_ = 0;
  // One bracket character per outer container, innermost last; cleared at the start of skip_value,
  // so nothing carries over from an earlier call that threw.
  std::string frames_;
};

}  // namespace

// Quotes, backslashes and control bytes are escaped; other bytes are copied as they are. The
// version must therefore be valid UTF-8 for parse_storage to accept the output again.
std::string storage_to_json(const HealthCheckStorage& storage) {
  std::string out = R"({"version":")";
  for (char ch : storage.version) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHexDigits[c >> 4];
          out += kHexDigits[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
  out += R"(","checkResult":)";
  out += storage.check_result ? "true" : "false";
  out += '}';
  return out;
}

Result<HealthCheckStorage> parse_storage(std::string_view bytes) {
  try {
    return Reader(bytes).read_document();
  } catch (const Failure& f) {
    return Error(f.message + " at line " + std::to_string(f.line) + " column " + std::to_string(f.column));
  }
}

}  // namespace karvel_healthcheck
