// A program's reference: its flags with kind, default, range and what happens to a value that does
// not read, its result fields with unit and convention, its exit statuses and how to apply its
// results. Each program keeps one such table; its --help text, its page under docs/ and its
// manual page are all made from it, so none of them can say something the others do not.
//
//   const ProgramReference& vision = visionReference();
//   std::cout << commandHelpText(vision, *findCommand(vision, "stabilize"));
//
// Texts are plain: paragraphs separated by a blank line ("\n\n"); `code` marks a name, a flag or
// a command line, and a paragraph whose lines start with two spaces is shown as it stands
// (a command line, a formula).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quorvel::reference {

struct FlagReference {
  std::string name;          // without the leading "--"
  std::string value;         // what follows the flag in a usage line ("PATH", "1..100"); empty for a switch
  std::string kind;          // path, number, integer, boolean, text, number list, switch
  std::string defaultValue;  // "required", "absent" (not used), or the value taken without the flag
  std::string range;         // the values it takes and what each does
  std::string fallback;      // what a value that does not read, or lies outside the range, becomes
};

struct FieldReference {
  std::string name;     // the JSON key; a key inside a list of objects is written "frames[].time_sec"
  std::string type;     // number, integer, boolean, string, list, object, [x, y]
  std::string unit;     // px, s, %, degrees, ms, or empty
  std::string meaning;  // what it measures and its convention (origin, sign, rounding)
};

struct ExampleReference {
  std::string command;
  std::string explanation;
};

struct CommandReference {
  std::string name;         // the subcommand; empty for a program without subcommands
  std::string summary;      // one line, no full stop
  std::string usage;        // the synopsis after the program's name
  std::string description;  // what it does
  std::vector<FlagReference> flags;
  std::string resultIntro;  // what the output is (one JSON line, messages ...)
  std::vector<FieldReference> fields;
  std::string applying;  // how to use the result in a compositing application
  std::vector<ExampleReference> examples;
};

struct ExitStatusReference {
  int status = 0;
  std::string meaning;
};

struct SectionReference {
  std::string title;
  std::string text;
};

struct ProgramReference {
  std::string program;  // the executable's name
  std::string version;
  std::string summary;      // one line for the manual's NAME section
  std::string description;  // the program as a whole
  std::vector<CommandReference> commands;
  std::vector<SectionReference> sections;  // shared rules: flag syntax, coordinates, files
  std::vector<ExitStatusReference> exitStatuses;
  std::vector<std::string> seeAlso;  // other programs' names
};

// The subcommand of that name, or nothing.
const CommandReference* findCommand(const ProgramReference& program, std::string_view name);

// Plain text for a terminal, wrapped at 79 columns: the program's overview (its commands, shared
// rules and exit statuses), and one command in full (flags, result fields, applying, examples).
std::string programHelpText(const ProgramReference& program);
std::string commandHelpText(const ProgramReference& program, const CommandReference& command);
// "quorvel-vision 1.0.0"
std::string versionText(const ProgramReference& program);

// The program's page under docs/, in Markdown.
std::string markdownPage(const ProgramReference& program);

// The program's manual page (section 1, man(7) macros).
std::string manPage(const ProgramReference& program);

}  // namespace quorvel::reference
