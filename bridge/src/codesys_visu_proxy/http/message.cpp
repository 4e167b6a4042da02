/*
 * Answers what a sender or router asks of a message: which bytes a body holds and how long it is,
 * which part of a target is its path, and what text a status line carries. The body accessors all
 * look into one variant, and the path functions build on each other. Results are views or pointers
 * into the body, the caller's target or static text, never copies, so they must not outlive what
 * they point into.
 */
#include "codesys_visu_proxy/http/message.hpp"

#include <array>

namespace karvel_bridge::codesys_visu_proxy {

// An owned string is viewed in place, so moving or replacing the body can invalidate the span.
// Both an empty body and a stream give an empty span; `is_stream` tells them apart.
std::span<const std::uint8_t> Body::data() const {
  if (const auto* s = std::get_if<std::string>(&value_)) {
    return {reinterpret_cast<const std::uint8_t*>(s->data()), s->size()};
  }
  if (const auto* span = std::get_if<std::span<const std::uint8_t>>(&value_)) return *span;
  return {};
}

// A body with nothing in it has the known length 0; only a stream gives nullopt.
std::optional<std::uint64_t> Body::known_length() const {
  if (is_stream()) return std::nullopt;
  return data().size();
}

// The body keeps ownership: the pointer is good only while this body holds the reader.
BodyReader* Body::reader() const {
  if (const auto* r = std::get_if<std::unique_ptr<BodyReader>>(&value_)) return r->get();
  return nullptr;
}

std::string_view target_path_and_query(std::string_view target) {
  if (target.starts_with('/')) return target;
  std::size_t scheme_end = target.find("://");
  if (scheme_end == std::string_view::npos) return target == "*" ? target : std::string_view{};
  std::string_view rest = target.substr(scheme_end + 3);
  std::size_t authority_end = rest.find_first_of("/?#");
  return authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);
}

std::string_view target_path(std::string_view target) {
  std::string_view pq = target_path_and_query(target);
  // With no query or fragment the search gives npos, and substr then keeps the whole view.
  return pq.substr(0, pq.find_first_of("?#"));
}

std::string_view version_text(unsigned version) {
  switch (version) {
    case 10: return "HTTP/1.0";
    case 20: return "HTTP/2.0";
    default: return "HTTP/1.1";
  }
}

std::string_view standard_reason(unsigned status) {
  struct Entry {
    unsigned status;
    std::string_view reason;
  };
  static constexpr std::array kReasons{
      Entry{100, "Continue"}, Entry{101, "Switching Protocols"}, Entry{200, "OK"}, Entry{201, "Created"},
      Entry{202, "Accepted"}, Entry{203, "Non-Authoritative Information"}, Entry{204, "No Content"},
      Entry{205, "Reset Content"}, Entry{206, "Partial Content"}, Entry{300, "Multiple Choices"},
      Entry{301, "Moved Permanently"}, Entry{302, "Found"}, Entry{303, "See Other"}, Entry{304, "Not Modified"},
      Entry{307, "Temporary Redirect"}, Entry{308, "Permanent Redirect"}, Entry{400, "Bad Request"},
      Entry{401, "Unauthorized"}, Entry{403, "Forbidden"}, Entry{404, "Not Found"},
      Entry{405, "Method Not Allowed"}, Entry{406, "Not Acceptable"}, Entry{408, "Request Timeout"},
      Entry{409, "Conflict"}, Entry{410, "Gone"}, Entry{411, "Length Required"},
      Entry{412, "Precondition Failed"}, Entry{413, "Payload Too Large"}, Entry{414, "URI Too Long"},
      Entry{415, "Unsupported Media Type"}, Entry{416, "Range Not Satisfiable"}, Entry{417, "Expectation Failed"},
      Entry{426, "Upgrade Required"}, Entry{429, "Too Many Requests"},
      Entry{431, "Request Header Fields Too Large"}, Entry{500, "Internal Server Error"},
      Entry{501, "Not Implemented"}, Entry{502, "Bad Gateway"}, Entry{503, "Service Unavailable"},
      Entry{504, "Gateway Timeout"}, Entry{505, "HTTP Version Not Supported"}};
  for (const Entry& e : kReasons) {
    if (e.status == status) return e.reason;
  }
  // `Http1Head::status` then writes the code and its space with no phrase behind them.
  return {};
}

}  // namespace karvel_bridge::codesys_visu_proxy
