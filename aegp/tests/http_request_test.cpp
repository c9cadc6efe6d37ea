// The request reader, the bearer check and the /capture-frame options, fed directly: every way
// the bytes can be split must give the same request or the same refusal.
#include "http_request.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quorvel::aegp {
namespace {

// Starting at NeedMore lets the feeding loop begin, and it is also the answer for an empty text,
// where the loop never runs. The reader is kept so that tests can look at the request, status and
// error.
struct Fed {
  ReadState state = ReadState::NeedMore;
  RequestReader reader;
};

// Feeds `text` in pieces of `piece` bytes (0: all at once) until the reader is finished.
Fed feed(const std::string& text, size_t piece) {
  Fed f;
  // The minimum of 1 keeps the step from being zero when the text is empty.
  const size_t step = piece == 0 ? std::max<size_t>(text.size(), 1) : piece;
  // Feeding stops at the first Complete or Rejected, so later pieces never reach a finished
  // reader.
  for (size_t at = 0; at < text.size() && f.state == ReadState::NeedMore; at += step) {
    // append stops at the end of the text, so the last piece may be short: 10 bytes in pieces of 3
    // arrive as 3, 3, 3 and 1.
    f.reader.buffer.append(text, at, step);
    f.state = advanceRequest(f.reader);
  }
  return f;
}

// `bytes` counts the request line and the header without the closing CRLF CRLF, so the result is
// four bytes longer. The fixed start takes 29 bytes: 16384 gives 16355 letters and a text of 16388
// bytes. Fewer than 29 would wrap the unsigned subtraction.
std::string withHeaderBlockOf(size_t bytes) {
  std::string head = "GET /health HTTP/1.1\r\nX-Pad: ";
  head += std::string(bytes - head.size(), 'a');
  return head + "\r\n\r\n";
}

// The status and error stay at their defaults for cases that are not refused, and are compared
// only for Rejected.
struct ReaderCase {
  std::string name;
  std::string text;
  ReadState state;
  int status = 0;  // Rejected
  std::string error = "";
};

TEST(RequestReader, GivesTheSameAnswerHoweverTheBytesArrive) {
  const std::string big_body(65536, 'b');
  // Several rows pair up around a limit. A body of 65536 bytes is taken and a stated 65537 gets
  // 413. A length of 2^64-1 still fits 64 bits and is merely too large, while one more cannot be
  // held and is malformed, hence 400. A bare LF is refused at once, without waiting for the end of
  // the head, but is plain data in a body. Repeated lengths pass only when they agree, whereas a
  // second Host is refused even when identical.
  const std::vector<ReaderCase> cases = {
      {"plain request", "GET /health HTTP/1.1\r\nHost: x\r\n\r\n", ReadState::Complete},
      {"body of the stated length", "POST /capture-frame HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}", ReadState::Complete},
      {"body of 65536 bytes", "POST / HTTP/1.1\r\nContent-Length: 65536\r\n\r\n" + big_body, ReadState::Complete},
      {"header block of 16385 bytes", withHeaderBlockOf(16385), ReadState::Rejected, 431, "Request headers too large"},
      {"no terminator in 20000 bytes", "GET / HTTP/1.1\r\nX: " + std::string(20000, 'a'), ReadState::Rejected, 431,
       "Request headers too large"},
      {"half a header", "GET /health HTTP/1.1\r\nAuthor", ReadState::NeedMore},
      {"half a body", "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", ReadState::NeedMore},
      {"one space in the request line", "GET /health\r\n\r\n", ReadState::Rejected, 400, "Malformed HTTP request"},
      {"empty request line", "\r\n\r\n", ReadState::Rejected, 400, "Malformed HTTP request"},
      {"header without colon", "GET / HTTP/1.1\r\nnonsense\r\n\r\n", ReadState::Rejected, 400,
       "Malformed HTTP request"},
      {"bare LF inside a header line", "GET / HTTP/1.1\r\nA: 1\nB\r\n\r\n", ReadState::Rejected, 400,
       "Malformed HTTP request"},
      {"bare LF line ends", "GET /health HTTP/1.1\nHost: x\n\n", ReadState::Rejected, 400, "Malformed HTTP request"},
      {"bare LF before any terminator", "GET /health HTTP/1.1\nHost: x", ReadState::Rejected, 400,
       "Malformed HTTP request"},
      {"bare CR inside a header line", "GET / HTTP/1.1\r\nA: 1\rB: 2\r\n\r\n", ReadState::Rejected, 400,
       "Malformed HTTP request"},
      {"bare LF in the body is the body's business", "POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\na\nb",
       ReadState::Complete},
      {"space before a colon", "GET / HTTP/1.1\r\nHost : x\r\n\r\n", ReadState::Rejected, 400,
       "Malformed HTTP request"},
      {"a folded header line", "GET / HTTP/1.1\r\nX-A: 1\r\n  more\r\n\r\n", ReadState::Rejected, 400,
       "Malformed HTTP request"},
      {"an empty header name", "GET / HTTP/1.1\r\n: x\r\n\r\n", ReadState::Rejected, 400, "Malformed HTTP request"},
      {"chunked body", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", ReadState::Rejected,
       501, "Transfer-Encoding is not supported"},
      {"any transfer coding with a length",
       "POST / HTTP/1.1\r\nContent-Length: 2\r\ntransfer-encoding: identity\r\n\r\n{}", ReadState::Rejected, 501,
       "Transfer-Encoding is not supported"},
      {"two lengths that differ", "POST / HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n{}x",
       ReadState::Rejected, 400, "Malformed HTTP request"},
      {"the same length twice", "POST / HTTP/1.1\r\nContent-Length: 2\r\ncontent-length: 2\r\n\r\n{}",
       ReadState::Complete},
      {"two Host headers", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: 127.0.0.1\r\n\r\n", ReadState::Rejected, 400,
       "Malformed HTTP request"},
      {"content length 65537", "POST / HTTP/1.1\r\nContent-Length: 65537\r\n\r\n", ReadState::Rejected, 413,
       "Request body too large"},
      {"content length 12a", "POST / HTTP/1.1\r\nContent-Length: 12a\r\n\r\n", ReadState::Rejected, 400,
       "Malformed HTTP request"},
      {"content length empty", "POST / HTTP/1.1\r\nContent-Length:\r\n\r\n", ReadState::Rejected, 400,
       "Malformed HTTP request"},
      {"content length with a sign", "POST / HTTP/1.1\r\nContent-Length: +1\r\n\r\nx", ReadState::Rejected, 400,
       "Malformed HTTP request"},
      {"content length beyond 64 bits", "POST / HTTP/1.1\r\nContent-Length: 18446744073709551616\r\n\r\n",
       ReadState::Rejected, 400, "Malformed HTTP request"},
      {"content length of exactly 2^64-1", "POST / HTTP/1.1\r\nContent-Length: 18446744073709551615\r\n\r\n",
       ReadState::Rejected, 413, "Request body too large"},
  };
  for (const auto& c : cases) {
    // Single bytes cut every CRLF in two, so a CR at the end of the buffer has to wait for its
    // next byte and must not be refused as bare. Pieces of 3 split the four-byte terminator, and
    // 4096 matters only for the long texts.
    for (size_t piece : {size_t{0}, size_t{1}, size_t{3}, size_t{4096}}) {
      SCOPED_TRACE(c.name + ", pieces of " + std::to_string(piece));
      const Fed f = feed(c.text, piece);
      EXPECT_EQ(f.state, c.state);
      if (c.state == ReadState::Rejected) {
        EXPECT_EQ(f.reader.status, c.status);
        EXPECT_EQ(f.reader.error, c.error);
      }
    }
  }
}

// The buffer may hold at most 16384 bytes without the end of the head, so a block of exactly
// 16384 bytes is accepted when its end comes with it and refused when it has not arrived yet.
TEST(RequestReader, TheHeaderLimitCountsWhatIsBufferedWithoutTheEnd) {
  const std::string block = withHeaderBlockOf(16384);
  // In pieces of 4096 the fourth fills the buffer to exactly 16384 bytes without the end, which is
  // still allowed, and the fifth brings the last four bytes. Single bytes are left out because the
  // 16385th would be refused.
  for (size_t piece : {size_t{0}, size_t{4096}}) {
    EXPECT_EQ(feed(block, piece).state, ReadState::Complete) << "pieces of " << piece;
  }
  // These cuts leave one, two or three bytes of the terminator in the buffer. The end is still
  // incomplete and the count is over 16384, so the partial terminator counts against the limit.
  for (size_t first : {size_t{16385}, size_t{16386}, size_t{16387}}) {
    SCOPED_TRACE("first " + std::to_string(first) + " bytes");
    RequestReader reader;
    reader.buffer = block.substr(0, first);
    ASSERT_EQ(advanceRequest(reader), ReadState::Rejected);
    EXPECT_EQ(reader.status, 431);
  }
  RequestReader at_limit;
  // One byte fewer than the smallest refused cut: at the limit itself the reader keeps waiting.
  at_limit.buffer = block.substr(0, 16384);
  EXPECT_EQ(advanceRequest(at_limit), ReadState::NeedMore);
}

TEST(RequestReader, AsksForContinueOnlyForABodyStillToCome) {
  struct Case {
    std::string head;
    bool expects_continue;
  };
  // The texts hold heads only, so a stated length of 2 leaves a body to wait for and 0 leaves
  // nothing to ask for. Both the header name and its value match in any letter case.
  for (const Case& c : std::vector<Case>{
           {"POST / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n", true},
           {"POST / HTTP/1.1\r\nexpect: 100-Continue\r\nContent-Length: 2\r\n\r\n", true},
           {"POST / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 0\r\n\r\n", false},
           {"POST / HTTP/1.1\r\nContent-Length: 2\r\n\r\n", false},
       }) {
    SCOPED_TRACE(c.head);
    const Fed f = feed(c.head, 0);
    EXPECT_EQ(f.reader.expects_continue, c.expects_continue);
    // The expected state comes from the text: the row with length 0 is complete at the end of its
    // head, and the others still lack two bytes.
    EXPECT_EQ(f.state, c.head.find("Length: 0") != std::string::npos ? ReadState::Complete : ReadState::NeedMore);
  }
}

TEST(HostHeader, NamesThisServerOnlyByItsLoopbackNamesAndPort) {
  struct Case {
    std::optional<std::string> host;
    bool ok;
  };
  for (const Case& c : std::vector<Case>{{std::nullopt, true},
                                         {"127.0.0.1", true},
                                         {"127.0.0.1:43115", true},
                                         {"LOCALHOST:43115", true},
                                         {"localhost", true},
                                         {"127.0.0.1:43116", false},
                                         {"127.0.0.1:", false},
                                         {"127.0.0.1:043115x", false},
                                         {"attacker.example:43115", false},
                                         {"127.0.0.1.attacker.example", false},
                                         {"localhost.:43115", false},
                                         {"", false},
                                         {"[::1]:43115", false}}) {
    SCOPED_TRACE(c.host.value_or("(absent)"));
    HttpRequest r;
    // The map is filled by hand, so the key has to be in lower case, as the reader stores it.
    if (c.host) r.headers["host"] = *c.host;
    EXPECT_EQ(hostNamesThisServer(r, 43115), c.ok);
  }
}

TEST(RequestReader, SplitsTheRequestLineAndNormalisesHeaders) {
  // The path ends at the first question mark, so `?x=1?y` is dropped whole. A word after the HTTP
  // version is tolerated. Spaces and tabs around a header value are trimmed, and names are stored
  // in lower case.
  const Fed f = feed(
      "POST /capture-frame?x=1?y HTTP/1.1 trailing\r\n"
      "AUTHORIZATION:  Bearer abc \t\r\n"
      "X-Dup: first\r\nx-dup: second\r\n"
      "Empty:\r\n"
      "Content-Length: 5\r\n\r\nhello and more after the body",
      0);
  ASSERT_EQ(f.state, ReadState::Complete);
  // A reference into `f`, which lives until the end of the test.
  const HttpRequest& r = f.reader.request;
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/capture-frame");
  EXPECT_EQ(r.headers.at("authorization"), "Bearer abc");
  EXPECT_EQ(r.headers.at("x-dup"), "second") << "the last repeat wins";
  EXPECT_EQ(r.headers.at("empty"), "");
  EXPECT_EQ(r.body, "hello") << "bytes after the stated length are not the body";

  // The first space ends an empty method and the second an empty path, so `/a` is never taken as
  // the path. Two spaces are what gets this line accepted; with one it would be malformed.
  const Fed odd = feed("  /a b\r\n\r\n", 0);
  ASSERT_EQ(odd.state, ReadState::Complete);
  EXPECT_EQ(odd.reader.request.method, "") << "an empty method is read as given and refused by routing";
  EXPECT_EQ(odd.reader.request.path, "");
}

TEST(RequestReader, ContentLengthDigits) {
  struct Case {
    std::string text;
    bool ok;
    uint64_t value;
  };
  // Only ASCII digits pass, with no sign, space or prefix. Leading zeros are allowed, so "007" is
  // 7. UINT64_MAX is the last value that fits, and the next number is refused instead of wrapping
  // to 0.
  for (const Case& c : std::vector<Case>{{"0", true, 0},
                                         {"007", true, 7},
                                         {"65536", true, 65536},
                                         {"18446744073709551615", true, UINT64_MAX},
                                         {"18446744073709551616", false, 0},
                                         {"", false, 0},
                                         {" 1", false, 0},
                                         {"1 ", false, 0},
                                         {"-1", false, 0},
                                         {"0x10", false, 0},
                                         {"\xd9\xa1", false, 0}}) {
    SCOPED_TRACE(c.text);
    // No row expects 12345, so a parser that returned true without storing a value would be
    // caught, even for "0".
    uint64_t value = 12345;
    EXPECT_EQ(parseContentLength(c.text, value), c.ok);
    // After a refusal nothing is checked about `value`, so callers should not rely on it.
    if (c.ok) {
      EXPECT_EQ(value, c.value);
    }
  }
}

TEST(BearerToken, OnlyTheSchemeAsWrittenAndTheExactToken) {
  const std::string token(64, 'a');
  struct Case {
    std::optional<std::string> value;
    bool ok;
  };
  // Exactly one space separates scheme and token. The reader trims only the ends of a header
  // value, so a doubled space would reach this check and must fail. The tokens one letter longer
  // and one shorter show that a matching start or end is not enough.
  for (const Case& c : std::vector<Case>{{"Bearer " + token, true},
                                         {std::nullopt, false},
                                         {"bearer " + token, false},
                                         {"Bearer  " + token, false},
                                         {"Bearer " + token + "a", false},
                                         {"Bearer " + token.substr(1), false},
                                         {"Bearer ", false},
                                         {"Bearer", false},
                                         {"Basic " + token, false}}) {
    SCOPED_TRACE(c.value.value_or("(absent)"));
    HttpRequest r;
    if (c.value) r.headers["authorization"] = *c.value;
    EXPECT_EQ(bearerTokenMatches(r, token), c.ok);
  }
  HttpRequest r;
  r.headers["authorization"] = "Bearer x";
  EXPECT_FALSE(bearerTokenMatches(r, "")) << "no token configured opens nothing";
}

TEST(CaptureOptions, DefaultsClampsAndTheFirstFailureInKeyOrder) {
  struct Case {
    std::string body;
    std::optional<std::string> error;
    // Defaults to an untouched CaptureRequest, so a row names only what its body changes, and null
    // or missing keys must leave the defaults in place.
    CaptureRequest expected = {};
  };
  // Applies one change to a default request. The generic parameter accepts each row's own lambda
  // type.
  auto with = [](auto change) {
    CaptureRequest r;
    change(r);
    return r;
  };
  // Fractions are cut before the range check: comp_id 2.7 becomes 2, while 0.9 becomes 0 and is
  // refused. Oversized numbers are clamped: 1e300 gives INT64_MAX, max_dimension 10 gives 64 and
  // 10000 gives 4096. A quality above 1 is a percentage, so 85 means 0.85, and 0.05 is raised to
  // 0.1. 1e999 fails as JSON, hence the error about the body and not time_sec. The last row has
  // four bad keys and reports time_sec, though it is written last: the order of checking is fixed,
  // not taken from the body.
  const std::vector<Case> cases = {
      {"", std::nullopt},
      {"{}", std::nullopt},
      {R"({"comp_id":null,"time_sec":null,"max_dimension":null,"quality":null,"resolution_factor":null})",
       std::nullopt},
      {R"({"comp_id":2.7})", std::nullopt, with([](CaptureRequest& r) { r.comp_id = 2; })},
      {R"({"comp_id":18446744073709551615})", std::nullopt, with([](CaptureRequest& r) { r.comp_id = INT64_MAX; })},
      {R"({"comp_id":1e300})", std::nullopt, with([](CaptureRequest& r) { r.comp_id = INT64_MAX; })},
      {R"({"time_sec":-0.0})", std::nullopt, with([](CaptureRequest& r) { r.time_sec = 0.0; })},
      {R"({"time_sec":10.5})", std::nullopt, with([](CaptureRequest& r) { r.time_sec = 10.5; })},
      {R"({"max_dimension":10})", std::nullopt, with([](CaptureRequest& r) { r.max_dimension = 64; })},
      {R"({"max_dimension":10000})", std::nullopt, with([](CaptureRequest& r) { r.max_dimension = 4096; })},
      {R"({"quality":85})", std::nullopt, with([](CaptureRequest& r) { r.quality = 0.85; })},
      {R"({"quality":0.05})", std::nullopt, with([](CaptureRequest& r) { r.quality = 0.1; })},
      {R"({"quality":100})", std::nullopt, with([](CaptureRequest& r) { r.quality = 1.0; })},
      {R"({"resolution_factor":20})", std::nullopt, with([](CaptureRequest& r) { r.resolution_factor = 16; })},
      {"[1]", "Request body must be a JSON object"},
      {"{", "Request body must be a JSON object"},
      {R"({"time_sec":1e999})", "Request body must be a JSON object"},
      {R"({"comp_id":0.9})", "comp_id must be a positive integer"},
      {R"({"comp_id":-1e300})", "comp_id must be a positive integer"},
      {R"({"comp_id":"1"})", "comp_id must be a positive integer"},
      {R"({"time_sec":"1"})", "time_sec must be a finite non-negative number"},
      {R"({"time_sec":-1e-300})", "time_sec must be a finite non-negative number"},
      {R"({"max_dimension":0.5})", "max_dimension must be a positive integer"},
      {R"({"quality":0})", "quality must be a number in (0, 1] or (1, 100]"},
      {R"({"quality":100.0001})", "quality must be a number in (0, 1] or (1, 100]"},
      {R"({"resolution_factor":false})", "resolution_factor must be a positive integer"},
      {R"({"resolution_factor":0,"quality":0,"max_dimension":0,"time_sec":-1})",
       "time_sec must be a finite non-negative number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    CaptureRequest got;
    EXPECT_EQ(parseCaptureRequest(c.body, got), c.error);
    // Options are compared only after success; what a refused body leaves in `got` is not laid
    // down here.
    if (c.error) continue;
    EXPECT_EQ(got.comp_id, c.expected.comp_id);
    // -0.0 and 0.0 compare equal, so the negative zero row passes with either sign.
    EXPECT_EQ(got.time_sec, c.expected.time_sec);
    EXPECT_EQ(got.max_dimension, c.expected.max_dimension);
    // Scaling a percentage such as 85 may round in the last bits, so this comparison allows a few
    // units in the last place.
    EXPECT_DOUBLE_EQ(got.quality, c.expected.quality);
    EXPECT_EQ(got.resolution_factor, c.expected.resolution_factor);
  }
}

}  // namespace
}  // namespace quorvel::aegp
