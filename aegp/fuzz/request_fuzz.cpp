// Fuzz target for the plug-in's request reader: the first input byte says how the rest arrives
// (in pieces of 1-64 bytes, as a slow or odd client would send it) and whether the rest is also
// tried as a /capture-frame body on its own; the rest is what the client sent. Whatever the
// bytes, the reader must finish with a request inside the limits or one of its refusals, and the
// options it accepts must lie in their ranges. Broken promises abort, as do sanitizer reports.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "http_request.h"
#include "text_util.h"

namespace {

using namespace quorvel::aegp;

// The seeds' token, so seeded requests get as far as routing would take them.
const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

void require(bool promise) {
  if (!promise) std::abort();
}

void checkOptions(const std::string& body) {
  CaptureRequest options;
  if (const auto problem = parseCaptureRequest(body, options)) {
    require(!problem->empty());
    return;
  }
  require(!options.comp_id || *options.comp_id >= 1);
  require(!options.time_sec || (std::isfinite(*options.time_sec) && *options.time_sec >= 0));
  require(options.max_dimension >= 64 && options.max_dimension <= 4096);
  require(options.quality >= 0.1 && options.quality <= 1.0);
  require(options.resolution_factor >= 1 && options.resolution_factor <= 16);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = 1 + (data[0] & 0x3F);
  const bool also_as_body = (data[0] & 0x80) != 0;
  const std::string sent(reinterpret_cast<const char*>(data + 1), size - 1);

  RequestReader reader;
  ReadState state = ReadState::NeedMore;
  for (size_t at = 0; at < sent.size() && state == ReadState::NeedMore; at += piece) {
    reader.buffer.append(sent, at, piece);
    state = advanceRequest(reader);
  }
  if (state == ReadState::Rejected) {
    require(reader.status == 400 || reader.status == 413 || reader.status == 431 || reader.status == 501);
    require(!reader.error.empty());
  } else if (state == ReadState::Complete) {
    const HttpRequest& request = reader.request;
    require(reader.header_end <= kMaxHeaderBytes);
    require(request.body.size() <= kMaxBodyBytes);
    require(request.path.find('?') == std::string::npos);
    for (const auto& [name, value] : request.headers) {
      require(asciiLower(name) == name && isHeaderName(name) && trimAscii(value) == value);
    }
    require(request.headers.count("transfer-encoding") == 0);
    // Every line of the head ended in CR LF.
    require(lineEndsAreCrLf(reader.buffer, 0, reader.header_end + 4));
    // Whatever a client sent comes back in an error message without breaking the JSON writer.
    require(!serializeJsonObject(nlohmann::json{{"error", request.method + request.path}}).empty());
    if (bearerTokenMatches(request, kToken)) require(request.headers.at("authorization") == "Bearer " + kToken);
    checkOptions(request.body);
  } else {
    require(reader.buffer.size() == sent.size());
  }
  if (also_as_body) checkOptions(sent);
  return 0;
}
