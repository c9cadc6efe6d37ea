// The tool's one JSON writer. A result record lists its fields once with QUORVEL_JSON_FIELDS and is
// then written without any hand-made JSON:
//
//   struct PointResult {
//     bool ok = true;
//     double x = 0;
//     std::optional<std::string> note;   // left out of the object when absent
//     QUORVEL_JSON_FIELDS(ok, x, note)
//   };
//   emitJSON(PointResult{});             // {"ok":true,"x":0}
//
// Output: one compact line; the keys of every object sorted ascending (byte order); "/" written
// as "\/"; quotes, backslashes and control characters escaped; every other character as UTF-8
// (malformed UTF-8 becomes U+FFFD); integers in decimal; doubles in the shortest form that reads
// back to the same value (whole values without a fraction, "-0" kept, exponent form below 1e-6
// and from 1e21 on). A double that is not finite cannot be written: the encoder reports which
// field held it, and emitJSON prints the "JSON encoding failed: " line instead.
#pragma once

#include <algorithm>
#include <concepts>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace quorvel::vision {

// Raised by the encoder for a value that JSON cannot hold (a NaN or an infinity).
class JsonEncodingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The scalar pieces, exposed for tests.
std::string jsonQuoted(std::string_view text);
std::string jsonNumber(double value, std::string_view where);  // throws JsonEncodingError

}  // namespace quorvel::vision

// Field-list expansion: QUORVEL_JSON_FIELDS(a, b, c) declares a static visitor that calls
// f("a", self.a), f("b", self.b), f("c", self.c).
#define QUORVEL_JSON_PARENS ()
#define QUORVEL_JSON_EXPAND(...) QUORVEL_JSON_EXPAND4(QUORVEL_JSON_EXPAND4(QUORVEL_JSON_EXPAND4(__VA_ARGS__)))
#define QUORVEL_JSON_EXPAND4(...) QUORVEL_JSON_EXPAND3(QUORVEL_JSON_EXPAND3(QUORVEL_JSON_EXPAND3(__VA_ARGS__)))
#define QUORVEL_JSON_EXPAND3(...) QUORVEL_JSON_EXPAND2(QUORVEL_JSON_EXPAND2(QUORVEL_JSON_EXPAND2(__VA_ARGS__)))
#define QUORVEL_JSON_EXPAND2(...) QUORVEL_JSON_EXPAND1(QUORVEL_JSON_EXPAND1(QUORVEL_JSON_EXPAND1(__VA_ARGS__)))
#define QUORVEL_JSON_EXPAND1(...) __VA_ARGS__
#define QUORVEL_JSON_FOR_EACH(macro, ...) \
  __VA_OPT__(QUORVEL_JSON_EXPAND(QUORVEL_JSON_FOR_EACH_STEP(macro, __VA_ARGS__)))
#define QUORVEL_JSON_FOR_EACH_STEP(macro, first, ...) \
  macro(first) __VA_OPT__(QUORVEL_JSON_FOR_EACH_AGAIN QUORVEL_JSON_PARENS(macro, __VA_ARGS__))
#define QUORVEL_JSON_FOR_EACH_AGAIN() QUORVEL_JSON_FOR_EACH_STEP
#define QUORVEL_JSON_VISIT_FIELD(name) visit(#name, self.name);
#define QUORVEL_JSON_FIELDS(...)                                 \
  template <class Self, class Visit>                             \
  static void forEachJsonField(Self& self, Visit&& visit) {      \
    QUORVEL_JSON_FOR_EACH(QUORVEL_JSON_VISIT_FIELD, __VA_ARGS__) \
  }

namespace quorvel::vision {

template <class T>
concept JsonRecord = requires(const T& record) {
  T::forEachJsonField(record, [](const char*, const auto&) {});
};

namespace json_detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <class T>
struct IsStringMap : std::false_type {};
template <class T, class C, class A>
struct IsStringMap<std::map<std::string, T, C, A>> : std::true_type {};

template <class T>
std::string encodeValue(const T& value, const std::string& where);

template <class Pairs>
std::string joinObject(Pairs& members) {
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out = "{";
  for (size_t i = 0; i < members.size(); ++i) {
    if (i > 0) out += ',';
    out += jsonQuoted(members[i].first);
    out += ':';
    out += members[i].second;
  }
  out += '}';
  return out;
}

template <JsonRecord R>
std::string encodeRecord(const R& record, const std::string& where) {
  std::vector<std::pair<std::string, std::string>> members;
  R::forEachJsonField(record, [&](const char* name, const auto& field) {
    using F = std::decay_t<decltype(field)>;
    std::string path = where.empty() ? std::string(name) : where + "." + name;
    if constexpr (IsOptional<F>::value) {
      if (field) members.emplace_back(name, encodeValue(*field, path));
    } else {
      members.emplace_back(name, encodeValue(field, path));
    }
  });
  return joinObject(members);
}

template <class T>
std::string encodeValue(const T& value, const std::string& where) {
  if constexpr (std::is_same_v<T, bool>) {
    return value ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    return std::to_string(value);
  } else if constexpr (std::is_floating_point_v<T>) {
    return jsonNumber(static_cast<double>(value), where);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return jsonQuoted(std::string_view(value));
  } else if constexpr (IsOptional<T>::value) {
    return value ? encodeValue(*value, where) : std::string("null");
  } else if constexpr (IsVector<T>::value) {
    std::string out = "[";
    for (size_t i = 0; i < value.size(); ++i) {
      if (i > 0) out += ',';
      out += encodeValue(value[i], where + "[" + std::to_string(i) + "]");
    }
    out += ']';
    return out;
  } else if constexpr (IsStringMap<T>::value) {
    std::vector<std::pair<std::string, std::string>> members;
    for (const auto& [key, item] : value) members.emplace_back(key, encodeValue(item, where + "." + key));
    return joinObject(members);
  } else {
    static_assert(JsonRecord<T>, "a JSON field must be a scalar, string, optional, vector, map or record");
    return encodeRecord(value, where);
  }
}

}  // namespace json_detail

// The record as one JSON text, without a line feed. Throws JsonEncodingError.
template <JsonRecord R>
std::string encodeJson(const R& record) {
  return json_detail::encodeRecord(record, "");
}

// Writes one line to standard output and flushes it. Never throws. When a stop signal has
// already answered for the run (stop_signals.h), it writes nothing and waits for the process
// to end. When the line cannot be written (the reader has gone: SIGPIPE is ignored, so that is
// EPIPE), the process ends with status 1.
void writeJsonLine(const std::string& text);

// Set once an emitJSON call has had to write the "JSON encoding failed: " line: that line
// reports a failure, so the run ends with status 1 (main asks).
void noteJsonEncodingFailure();
bool jsonEncodingFailed();

// Writes the record as one line; a record that cannot be encoded is replaced by the
// "JSON encoding failed: " line and noted for the exit status. Returns normally either way.
template <JsonRecord R>
void emitJSON(const R& record) {
  std::string text;
  try {
    text = encodeJson(record);
  } catch (const JsonEncodingError& error) {
    text = std::string("{\"ok\":false,\"error\":\"JSON encoding failed: ") + error.what() + "\"}";
    noteJsonEncodingFailure();
  }
  writeJsonLine(text);
}

}  // namespace quorvel::vision
