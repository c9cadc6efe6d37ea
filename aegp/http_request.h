// The plug-in's request reader: the bytes a client has sent so far in, one HttpRequest (or the
// status that refuses it) out; plus the bearer-token and Host checks and the options of
// /capture-frame.
// Nothing here touches a socket or the host, so the server loop can feed it from many
// connections at once and a fuzzer can feed it anything.
// Included only by QuorvelAEGP.cpp (the plug-in's one unit) and its tests.
//
//   RequestReader reader;
//   reader.buffer += bytes_received;
//   switch (advanceRequest(reader)) { NeedMore: read again (a client whose head set
//                                               expects_continue waits for "100 Continue");
//                                     Complete: reader.request;
//                                     Rejected: answer reader.status with reader.error }
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "text_util.h"

namespace quorvel::aegp {

inline constexpr size_t kMaxHeaderBytes = 16384;  // before CR LF CR LF, and buffered without it
inline constexpr uint64_t kMaxBodyBytes = 65536;

struct HttpRequest {
  std::string method;
  std::string path;                            // the target up to the first "?"
  std::map<std::string, std::string> headers;  // lower-cased name → trimmed value; the last repeat wins
  std::string body;
};

enum class ReadState { NeedMore, Complete, Rejected };

// One connection's request as it arrives. Append received bytes to `buffer`, then call
// advanceRequest; once it says Complete or Rejected the reader is finished.
struct RequestReader {
  std::string buffer;
  size_t searched = 0;                    // the header terminator does not start before this offset
  size_t checked = 0;                     // line ends before this offset are known to be CR LF
  size_t header_end = std::string::npos;  // offset of CR LF CR LF once found
  size_t wanted = 0;                      // header block + 4 + body length, once the head is parsed
  bool expects_continue = false;          // the head asked for "100 Continue" before its body
  HttpRequest request;                    // head once parsed, body once Complete
  int status = 0;                         // Rejected: the status to answer ...
  std::string error;                      // ... and its message
};

// One or more ASCII digits fitting 64 bits.
inline bool parseDigits(const std::string& text, uint64_t& number) {
  if (text.empty()) return false;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
  }
  number = value;
  return true;
}

inline bool parseContentLength(const std::string& text, uint64_t& length) { return parseDigits(text, length); }

inline ReadState rejectRequest(RequestReader& reader, int status, const char* message) {
  reader.status = status;
  reader.error = message;
  return ReadState::Rejected;
}

// A header name as HTTP/1.1 writes it: one or more token characters, so nothing blank before
// the colon and no line folded onto the one before.
inline bool isHeaderName(const std::string& name) {
  static const std::string kTokenPunctuation = "!#$%&'*+-.^_`|~";
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           kTokenPunctuation.find(c) != std::string::npos;
  });
}

// False when a line feed in [from, to) lacks its carriage return or a carriage return is
// followed by anything but a line feed: a reader that split lines otherwise than we do could
// see other headers in the same bytes.
inline bool lineEndsAreCrLf(const std::string& text, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) return false;
    if (text[i] == '\r' && i + 1 < to && text[i + 1] != '\n') return false;
  }
  return true;
}

// What parsing the head found beyond the headers themselves.
struct HeadFacts {
  bool conflicting_lengths = false;  // two Content-Length headers that differ
  int host_headers = 0;
};

// Request line and header lines of the block before CR LF CR LF; false when malformed.
inline bool parseRequestHead(const std::string& head, HttpRequest& request, HeadFacts& facts) {
  std::vector<std::string> lines;
  for (size_t pos = 0;;) {
    const size_t eol = head.find("\r\n", pos);
    lines.push_back(head.substr(pos, eol == std::string::npos ? std::string::npos : eol - pos));
    if (eol == std::string::npos) break;
    pos = eol + 2;
  }
  const std::string& request_line = lines.front();
  const size_t sp1 = request_line.find(' ');
  const size_t sp2 = sp1 == std::string::npos ? std::string::npos : request_line.find(' ', sp1 + 1);
  if (sp2 == std::string::npos) return false;
  request.method = request_line.substr(0, sp1);
  const std::string target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  request.path = target.substr(0, target.find('?'));
  for (size_t i = 1; i < lines.size(); ++i) {
    const size_t colon = lines[i].find(':');
    if (colon == std::string::npos || !isHeaderName(lines[i].substr(0, colon))) return false;
    const std::string name = asciiLower(lines[i].substr(0, colon));
    const std::string value = trimAscii(lines[i].substr(colon + 1));
    if (name == "content-length") {
      const auto earlier = request.headers.find(name);
      facts.conflicting_lengths |= earlier != request.headers.end() && earlier->second != value;
    }
    if (name == "host") ++facts.host_headers;
    request.headers[name] = value;
  }
  return true;
}

// The head is parsed and checked: framing, then the body's length.
inline ReadState acceptRequestHead(RequestReader& reader) {
  HeadFacts facts;
  if (!parseRequestHead(reader.buffer.substr(0, reader.header_end), reader.request, facts)) {
    return rejectRequest(reader, 400, "Malformed HTTP request");
  }
  const auto& headers = reader.request.headers;
  // A body we would not frame as the client meant is refused rather than guessed at.
  if (headers.count("transfer-encoding") != 0) return rejectRequest(reader, 501, "Transfer-Encoding is not supported");
  if (facts.conflicting_lengths || facts.host_headers > 1) return rejectRequest(reader, 400, "Malformed HTTP request");
  uint64_t length = 0;
  if (auto it = headers.find("content-length"); it != headers.end()) {
    if (!parseContentLength(it->second, length)) return rejectRequest(reader, 400, "Malformed HTTP request");
    if (length > kMaxBodyBytes) return rejectRequest(reader, 413, "Request body too large");
  }
  const auto expect = headers.find("expect");
  reader.expects_continue = length > 0 && expect != headers.end() && asciiLower(expect->second) == "100-continue";
  reader.wanted = reader.header_end + 4 + static_cast<size_t>(length);
  return ReadState::NeedMore;
}

inline ReadState advanceRequest(RequestReader& reader) {
  std::string& buffer = reader.buffer;
  if (reader.header_end == std::string::npos) {
    reader.header_end = buffer.find("\r\n\r\n", reader.searched);
    const size_t head_bytes = reader.header_end == std::string::npos ? buffer.size() : reader.header_end + 4;
    if (!lineEndsAreCrLf(buffer, reader.checked, head_bytes)) {
      return rejectRequest(reader, 400, "Malformed HTTP request");
    }
    // A carriage return at the end is checked again once its successor has arrived.
    reader.checked = head_bytes > 0 && buffer[head_bytes - 1] == '\r' ? head_bytes - 1 : head_bytes;
    if (reader.header_end == std::string::npos) {
      if (buffer.size() > kMaxHeaderBytes) return rejectRequest(reader, 431, "Request headers too large");
      reader.searched = buffer.size() >= 3 ? buffer.size() - 3 : 0;
      return ReadState::NeedMore;
    }
    if (reader.header_end > kMaxHeaderBytes) return rejectRequest(reader, 431, "Request headers too large");
    if (acceptRequestHead(reader) == ReadState::Rejected) return ReadState::Rejected;
  }
  if (buffer.size() < reader.wanted) return ReadState::NeedMore;
  const size_t body_start = reader.header_end + 4;
  reader.request.body = buffer.substr(body_start, reader.wanted - body_start);
  return ReadState::Complete;
}

// Whether the Host header, when there is one, names this server: 127.0.0.1 or localhost, with
// no port or `port`. A page that reaches us through a rebound DNS name sends its own name.
inline bool hostNamesThisServer(const HttpRequest& request, uint16_t port) {
  const auto host = request.headers.find("host");
  if (host == request.headers.end()) return true;
  const std::string value = asciiLower(host->second);
  const size_t colon = value.rfind(':');
  const std::string name = value.substr(0, colon);
  if (name != "127.0.0.1" && name != "localhost") return false;
  if (colon == std::string::npos) return true;
  uint64_t given = 0;
  return parseDigits(value.substr(colon + 1), given) && given == port;
}

// "Bearer " (case as written) and then exactly the token.
inline bool bearerTokenMatches(const HttpRequest& request, const std::string& token) {
  const auto auth = request.headers.find("authorization");
  return auth != request.headers.end() && auth->second.size() > 7 && auth->second.compare(0, 7, "Bearer ") == 0 &&
         constantTimeEquals(auth->second.substr(7), token);
}

// ----- /capture-frame options

struct CaptureRequest {
  std::optional<int64_t> comp_id;  // none: the active composition
  std::optional<double> time_sec;  // none: the composition's current time
  int max_dimension = 1024;        // 64-4096
  double quality = 0.85;           // 0.1-1
  int resolution_factor = 1;       // 1-16
};

// A number's integer part by truncation toward zero, saturated to 64 bits; none for a non-number.
inline std::optional<int64_t> integerPart(const nlohmann::json& v) {
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    return u > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) {
    const double d = std::trunc(v.get<double>());
    if (!std::isfinite(d)) return std::nullopt;
    if (d >= 9.2e18) return INT64_MAX;
    if (d <= -9.2e18) return INT64_MIN;
    return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

// The body's keys in order; the first failure is the 400 message. An empty body keeps every
// default; JSON null counts as absent.
inline std::optional<std::string> parseCaptureRequest(const std::string& body, CaptureRequest& out) {
  using Json = nlohmann::json;
  if (body.empty()) return std::nullopt;
  const Json j = Json::parse(body, nullptr, false);
  if (!j.is_object()) return "Request body must be a JSON object";
  auto field = [&j](const char* key) -> const Json* {
    auto it = j.find(key);
    return it == j.end() || it->is_null() ? nullptr : &*it;
  };
  if (const Json* v = field("comp_id")) {
    const auto id = integerPart(*v);
    if (!id || *id < 1) return "comp_id must be a positive integer";
    out.comp_id = *id;
  }
  if (const Json* v = field("time_sec")) {
    if (!v->is_number() || !std::isfinite(v->get<double>()) || v->get<double>() < 0) {
      return "time_sec must be a finite non-negative number";
    }
    out.time_sec = v->get<double>();
  }
  if (const Json* v = field("max_dimension")) {
    const auto m = integerPart(*v);
    if (!m || *m < 1) return "max_dimension must be a positive integer";
    out.max_dimension = static_cast<int>(std::clamp<int64_t>(*m, 64, 4096));
  }
  if (const Json* v = field("quality")) {
    const double q = v->is_number() ? v->get<double>() : std::nan("");
    if (!std::isfinite(q) || q <= 0 || q > 100) return "quality must be a number in (0, 1] or (1, 100]";
    out.quality = std::clamp(q > 1 ? q / 100.0 : q, 0.1, 1.0);
  }
  if (const Json* v = field("resolution_factor")) {
    const auto f = integerPart(*v);
    if (!f || *f < 1) return "resolution_factor must be a positive integer";
    out.resolution_factor = static_cast<int>(std::clamp<int64_t>(*f, 1, 16));
  }
  return std::nullopt;
}

}  // namespace quorvel::aegp
