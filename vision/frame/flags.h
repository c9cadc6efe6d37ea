// The command line's flag dictionary and the typed reads every driver uses.
//
// parseFlags: "--name value" pairs; a flag followed by nothing or by another "--" token reads
// "true"; tokens that do not start with "--" and are not a value are ignored; the last occurrence
// of a name wins; "--a=5" is the name "a=5" (there is no "=" form).
//
// The reads return nothing when the flag is absent or its text does not read, so a driver writes
// readNumber(flags, "fps").value_or(30) and bad text behaves exactly like an absent flag.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::vision {

using Flags = std::map<std::string, std::string>;

Flags parseFlags(const std::vector<std::string>& arguments);

// The flag's text unchanged (also used for paths, which resolve against the working directory).
std::optional<std::string> readText(const Flags& flags, const std::string& name);

// The whole text as a C-locale floating-point number: optional sign, digits, point, exponent;
// "nan" and "inf" read as those values; no white space or other characters around it.
std::optional<double> parseNumber(const std::string& text);
std::optional<double> readNumber(const Flags& flags, const std::string& name);

// The whole text as a base-10 integer with an optional sign, within 64 bits.
std::optional<int64_t> parseInteger(const std::string& text);
std::optional<int64_t> readInteger(const Flags& flags, const std::string& name);

// A number within [low, high]: the flag read as above, the fallback when it is absent, does not
// read or is NaN (NaN has no place in the range), then clamped (infinities to the bounds).
double readClampedNumber(const Flags& flags, const std::string& name, double fallback, double low, double high);

enum class BoolMatch { exact, lowercased };
// True when the text is "true" (after lower-casing, with BoolMatch::lowercased); any other text
// is false; an absent flag is nothing.
std::optional<bool> readBool(const Flags& flags, const std::string& name, BoolMatch match);

// The text split at ",", pieces trimmed of white space, empty pieces and pieces that are not
// numbers dropped. Nothing when the flag is absent.
std::optional<std::vector<double>> readNumberList(const Flags& flags, const std::string& name);

}  // namespace quorvel::vision
