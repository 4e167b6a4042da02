/*
 * Turns operating-system codes into error texts, wraps errors in context and lays out the report.
 * The chain runs from the outermost message to the innermost cause, and both the wrapping and the
 * report depend on that order.
 */
#include "error.hpp"

#include <cstdio>
#include <cstring>

namespace karvel::platform {

std::string os_error_text(int err) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  std::string out(text);
  out += " (os error ";
  out += std::to_string(err);
  out += ')';
  return out;
}

Error Error::from_errno(int err) { return Error(os_error_text(err)); }

Error Error::from_error_code(const std::error_code& ec) {
  // Values of these two categories are treated as errno numbers; another category's numbers would
  // mean something else to strerror_r.
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return from_errno(ec.value());
  }
  return Error(ec.message());
}

Error Error::context(std::string context) const& {
  Error out = *this;
  return std::move(out).context(std::move(context));
}

Error Error::context(std::string context) && {
  // Index 0 is the message, so new context goes in front and the earlier texts move one place
  // inward.
  chain_.insert(chain_.begin(), std::move(context));
  return std::move(*this);
}

namespace {

// Appends `text`, continuing every further line behind `indent` spaces.
void append_indented(std::string& out, const std::string& text, std::size_t indent) {
  for (char c : text) {
    out += c;
    if (c == '\n') out.append(indent, ' ');
  }
}

}  // namespace

std::string Error::report() const {
  std::string out = chain_.front();
  if (chain_.size() == 1) return out;
  out += "\n\nCaused by:";
  if (chain_.size() == 2) {
    out += "\n    ";
    append_indented(out, chain_[1], 4);
    return out;
  }
  for (std::size_t i = 1; i < chain_.size(); ++i) {
    char index[32];
    // Numbering starts at 0 for the first cause. Five columns plus ": " make seven, the indent
    // given to continuation lines below.
    std::snprintf(index, sizeof index, "\n%5zu: ", i - 1);
    out += index;
    append_indented(out, chain_[i], 7);
  }
  return out;
}

}  // namespace karvel::platform
