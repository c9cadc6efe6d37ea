// The command line's flag dictionary and the typed reads every driver uses.
//
// parseFlags: "--name value" pairs; a flag followed by nothing or by another "--" token reads
// "true"; tokens that do not start with "--" and are not a value are ignored; the last occurrence
// of a name wins; "--a=5" is the name "a=5" (there is no "=" form).
//
// The reads return nothing when the flag is absent or its text does not read, so a driver writes
// readNumber(flags, "fps").value_or(30) and bad text behaves exactly like an absent flag.
//
// The dictionary notes every name a read looks up, given or not, so a driver can tell the user
// which flags it never looked at (unreadFlagsWarning) and tests can hold each driver's reads
// against its reference table.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quorvel::vision {

class Flags : public std::map<std::string, std::string> {
 public:
  using std::map<std::string, std::string>::map;

  // Every name looked up through the reads below, in sorted order.
  const std::set<std::string>& namesRead() const { return namesRead_; }
  void noteRead(const std::string& name) const { namesRead_.insert(name); }

 private:
  // Reads take the dictionary as const; noting a lookup does not change what it holds.
  mutable std::set<std::string> namesRead_;
};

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

// The given flags no read has looked up so far, in sorted order.
std::vector<std::string> unreadFlags(const Flags& flags);

// One warning naming the unread flags, each with the nearest name that was read when one is
// close ("Ignored unknown flag --metod; did you mean --method?"); a flag written "--name=value"
// is pointed to "--name value". Nothing when every flag was read.
std::optional<std::string> unreadFlagsWarning(const Flags& flags);

// A "Missing required --name ..." message with " (use --name value)" added when the flag was
// given as "--name=value", which reads as a flag of that whole name; other messages unchanged.
std::string withEqualsFormHint(const Flags& flags, std::string message);

}  // namespace quorvel::vision
