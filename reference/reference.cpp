/*
 * Turns a program's reference table into three kinds of text: wrapped help for a terminal, a
 * Markdown page and a man(7) page. The table is read through const references and the result
 * returned as a string, so no state is shared and the calls need no order. Long texts go through
 * paragraphsOf, and a block writer per format then treats preformatted paragraphs apart from
 * prose. Escaping differs by format: the terminal drops backticks, Markdown guards table cells,
 * and roff turns backticks into font changes. A program whose single command has an empty name
 * takes its own path in all three, because that command is the program itself.
 */
#include "reference.h"

#include <sstream>

namespace quorvel::reference {
namespace {

// Compared with std::string::size(), so it counts bytes; a line of exactly 79 still fits.
constexpr size_t kWidth = 79;

std::vector<std::string> paragraphsOf(const std::string& text) {
  std::vector<std::string> paragraphs;
  size_t start = 0;
  // Empty text gives an empty list: the one pass finds nothing longer than zero and start then
  // moves past the end.
  while (start <= text.size()) {
    size_t end = text.find("\n\n", start);
    if (end == std::string::npos) end = text.size();
    // The test drops empty pieces, so four newlines in a row separate like two. With three, the
    // next paragraph starts with a newline and so does not count as preformatted, even if two
    // spaces follow.
    if (end > start) paragraphs.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  return paragraphs;
}

// Looks at position 0 alone, so the first line decides for the whole paragraph.
bool isPreformatted(const std::string& paragraph) { return paragraph.rfind("  ", 0) == 0; }

std::string withoutBackticks(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c != '`') out += c;
  }
  return out;
}

// Words filled into lines of at most kWidth columns, each line starting with the indent (the
// first with firstIndent); a word longer than a line stands alone.
std::string wrapped(const std::string& text, const std::string& firstIndent, const std::string& indent) {
  // Reading by >> splits at any whitespace, so single newlines and runs of spaces in the text
  // become one space.
  std::istringstream words(withoutBackticks(text));
  std::string out;
  std::string line = firstIndent;
  bool lineHasWord = false;
  std::string word;
  while (words >> word) {
    // The 1 is the joining space: with 70 columns filled, a word of 8 makes 79 and stays, a word
    // of 9 moves down. Asking for lineHasWord first keeps an overlong word from leaving a line of
    // bare indent above it.
    if (lineHasWord && line.size() + 1 + word.size() > kWidth) {
      out += line + "\n";
      line = indent;
      lineHasWord = false;
    }
    if (lineHasWord) line += ' ';
    line += word;
    lineHasWord = true;
  }
  // Text without words returns an empty string, so a label passed as firstIndent is not printed on
  // its own.
  if (lineHasWord || line != firstIndent) out += line + "\n";
  return out;
}

// Paragraphs as terminal text under an indent, a blank line between them.
std::string textBlock(const std::string& text, const std::string& indent) {
  std::string out;
  for (const std::string& paragraph : paragraphsOf(text)) {
    if (!out.empty()) out += "\n";
    if (isPreformatted(paragraph)) {
      std::istringstream lines(paragraph);
      // These lines are neither wrapped nor stripped of backticks, and they keep their own two
      // spaces after the indent.
      for (std::string line; std::getline(lines, line);) out += indent + line + "\n";
    } else {
      out += wrapped(paragraph, indent, indent);
    }
  }
  return out;
}

// A command line that still pastes into a shell: broken before a word with " \\" when too long.
std::string shellLines(const std::string& command, const std::string& indent) {
  std::istringstream words(command);
  std::string out;
  std::string line = indent;
  bool lineHasWord = false;
  std::string word;
  while (words >> word) {
    // The extra 2 keeps room for the space and backslash of a break: with 70 columns filled, a
    // word of 6 makes 79 and stays, a word of 7 moves down.
    if (lineHasWord && line.size() + 1 + word.size() + 2 > kWidth) {
      out += line + " \\\n";
      // Four more spaces set a continued line apart from the start of the next command.
      line = indent + "    ";
      lineHasWord = false;
    }
    if (lineHasWord) line += ' ';
    line += word;
    lineHasWord = true;
  }
  return out + line + "\n";
}

std::string flagSignature(const FlagReference& flag) {
  return "--" + flag.name + (flag.value.empty() ? "" : " " + flag.value);
}

// Kind "number", default "5" and range "1..100" give "number; default 5. 1..100". The word
// "required" is matched exactly; any other default is printed after "default".
std::string flagFacts(const FlagReference& flag) {
  std::string facts =
      flag.kind + "; " + (flag.defaultValue == "required" ? "required" : "default " + flag.defaultValue);
  return facts + ". " + flag.range;
}

// Looks for a full stop alone, so text ending in another mark still gets one; empty text stays
// empty.
std::string sentence(const std::string& text) { return !text.empty() && text.back() != '.' ? text + "." : text; }

std::string commandTitle(const ProgramReference& program, const CommandReference& command) {
  return command.name.empty() ? program.program : program.program + " " + command.name;
}

}  // namespace

// The match is exact and case-sensitive, and the first of two equal names wins. The pointer leads
// into program.commands, so it holds only while that vector lives unchanged. An empty name finds
// the command of a program without subcommands.
const CommandReference* findCommand(const ProgramReference& program, std::string_view name) {
  for (const CommandReference& command : program.commands) {
    if (command.name == name) return &command;
  }
  return nullptr;
}

std::string versionText(const ProgramReference& program) { return program.program + " " + program.version + "\n"; }

std::string programHelpText(const ProgramReference& program) {
  // Here the command's own summary and description are shown in place of the program's;
  // commandHelpText adds the shared sections and exit statuses.
  if (program.commands.size() == 1 && program.commands[0].name.empty()) {
    return commandHelpText(program, program.commands[0]);
  }
  std::string out = wrapped(program.program + ": " + program.summary + ".", "", "") + "\n";
  out += "Usage:\n";
  for (const CommandReference& command : program.commands) {
    out += wrapped(program.program + " " + command.usage, "  ", "      ");
  }
  out += "  " + program.program + " SUBCOMMAND --help\n  " + program.program + " --version\n\n";
  out += textBlock(program.description, "") + "\nSubcommands:\n";
  for (const CommandReference& command : program.commands) {
    std::string name = "  " + command.name;
    // Pads the name to the column where summaries start. "face-landmarks" has 14 letters, so 2 +
    // 14 + 2 is exactly 18; a longer name keeps two spaces and pushes its first line right, while
    // further lines stay at 18.
    name.resize(std::max<size_t>(name.size() + 2, 18), ' ');
    out += wrapped(command.summary + ".", name, std::string(18, ' '));
  }
  for (const SectionReference& section : program.sections)
    out += "\n" + section.title + ":\n" + textBlock(section.text, "  ");
  out += "\nExit status:\n";
  for (const ExitStatusReference& exit : program.exitStatuses) {
    // The five spaces match a one-digit status: two, the digit, two.
    out += wrapped(exit.meaning, "  " + std::to_string(exit.status) + "  ", "     ");
  }
  return out;
}

std::string commandHelpText(const ProgramReference& program, const CommandReference& command) {
  std::string out = wrapped(commandTitle(program, command) + ": " + command.summary + ".", "", "") + "\n";
  out += wrapped(program.program + " " + command.usage, "Usage: ", "         ") + "\n";
  out += textBlock(command.description, "");
  if (!command.flags.empty()) {
    out += "\nFlags:\n";
    for (const FlagReference& flag : command.flags) {
      out += "  " + flagSignature(flag) + "\n" + wrapped(flagFacts(flag), "      ", "      ");
      if (!flag.fallback.empty()) out += wrapped("If it does not read: " + sentence(flag.fallback), "      ", "      ");
    }
  }
  // Either part is enough for the heading; an empty intro adds nothing, so the fields follow
  // directly.
  if (!command.resultIntro.empty() || !command.fields.empty()) {
    out += "\nResult:\n" + textBlock(command.resultIntro, "  ");
    for (const FieldReference& field : command.fields) {
      std::string facts = field.type + (field.unit.empty() ? "" : ", " + field.unit);
      out += wrapped(field.name + " (" + facts + "): " + field.meaning, "  ", "      ");
    }
  }
  if (!command.applying.empty()) out += "\nApplying the result:\n" + textBlock(command.applying, "  ");
  if (!command.examples.empty()) {
    out += "\nExamples:\n";
    for (const ExampleReference& example : command.examples) {
      out += shellLines(example.command, "  ") + wrapped(example.explanation, "      ", "      ");
    }
  }
  // With several commands the shared sections stand in programHelpText instead, which would
  // otherwise be repeated in every command's help.
  if (program.commands.size() == 1) {
    for (const SectionReference& section : program.sections)
      out += "\n" + section.title + ":\n" + textBlock(section.text, "  ");
  }
  out += "\nExit status:\n";
  for (const ExitStatusReference& exit : program.exitStatuses) {
    out += wrapped(exit.meaning, "  " + std::to_string(exit.status) + "  ", "     ");
  }
  return out;
}

namespace {

// Markdown text outside code: no "|" that would end a table cell, no line breaks, and angle
// brackets as entities so that "<videoPath>" is not read as a tag.
std::string cell(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else if (c == '|') {
      out += "\\|";
    } else if (c == '\n') {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::string markdownBlock(const std::string& text) {
  std::string out;
  for (const std::string& paragraph : paragraphsOf(text)) {
    if (isPreformatted(paragraph)) {
      out += "```\n";
      std::istringstream lines(paragraph);
      // Removes the two marker spaces, since the fence already shows the text as it stands. Each
      // line of the paragraph must have at least two characters, or substr throws
      // std::out_of_range.
      for (std::string line; std::getline(lines, line);) out += line.substr(2) + "\n";
      out += "```\n\n";
    } else {
      out += cell(paragraph) + "\n\n";
    }
  }
  return out;
}

std::string markdownCommand(const ProgramReference& program, const CommandReference& command,
                            const std::string& level) {
  // The level is extended for the parts below: "##" here gives "### Flags". The heading holds just
  // the name because the table in markdownPage links to it as "#" plus that name.
  std::string out = level + " " + (command.name.empty() ? program.program : "`" + command.name + "`") + "\n\n";
  out += command.summary + ".\n\n```\n" + program.program + " " + command.usage + "\n```\n\n";
  out += markdownBlock(command.description);
  if (!command.flags.empty()) {
    out +=
        level + "# Flags\n\n| flag | kind | default | values | a value that does not read |\n|---|---|---|---|---|\n";
    for (const FlagReference& flag : command.flags) {
      // The row needs five cells to match the header, so an empty fallback still gets its cell.
      out += "| `" + cell(flagSignature(flag)) + "` | " + cell(flag.kind) + " | " + cell(flag.defaultValue) + " | " +
             cell(flag.range) + " | " + cell(flag.fallback) + " |\n";
    }
    out += "\n";
  }
  if (!command.resultIntro.empty() || !command.fields.empty()) {
    out += level + "# Result\n\n" + markdownBlock(command.resultIntro);
    if (!command.fields.empty()) {
      out += "| field | type | unit | meaning |\n|---|---|---|---|\n";
      for (const FieldReference& field : command.fields) {
        out += "| `" + cell(field.name) + "` | " + cell(field.type) + " | " + cell(field.unit) + " | " +
               cell(field.meaning) + " |\n";
      }
      out += "\n";
    }
  }
  if (!command.applying.empty()) out += level + "# Applying the result\n\n" + markdownBlock(command.applying);
  if (!command.examples.empty()) {
    out += level + "# Examples\n\n";
    for (const ExampleReference& example : command.examples) {
      out += "```\n" + example.command + "\n```\n\n" + example.explanation + "\n\n";
    }
  }
  return out;
}

}  // namespace

// The result must depend on the table alone, because a test compares the committed page with it
// byte for byte. Changing a literal here means making the pages under docs again.
std::string markdownPage(const ProgramReference& program) {
  std::string out = "# " + program.program + "\n\n";
  out += "<!-- Made from the program's reference table by quorvel-reference; edit the table, not this page. -->\n\n";
  out += "`" + program.program + "` " + program.version + ": " + program.summary + ".\n\n" +
         markdownBlock(program.description);
  const bool single = program.commands.size() == 1 && program.commands[0].name.empty();
  if (!single) {
    out += "| subcommand | what it does |\n|---|---|\n";
    for (const CommandReference& command : program.commands) {
      out += "| [`" + command.name + "`](#" + command.name + ") | " + cell(command.summary) + " |\n";
    }
    out += "\n";
  }
  for (const SectionReference& section : program.sections)
    out += "## " + section.title + "\n\n" + markdownBlock(section.text);
  out += "## Exit status\n\n| status | meaning |\n|---|---|\n";
  for (const ExitStatusReference& exit : program.exitStatuses) {
    out += "| " + std::to_string(exit.status) + " | " + cell(exit.meaning) + " |\n";
  }
  out += "\n";
  for (const CommandReference& command : program.commands) out += markdownCommand(program, command, "##");
  if (!program.seeAlso.empty()) {
    out += "## See also\n\n";
    for (size_t i = 0; i < program.seeAlso.size(); ++i) {
      // The std::string is needed: two character literals cannot be joined with +.
      out += (i > 0 ? ", " : "") + std::string("[`") + program.seeAlso[i] + "`](" + program.seeAlso[i] + ".md)";
    }
    out += "\n";
  }
  while (out.size() >= 2 && out[out.size() - 1] == '\n' && out[out.size() - 2] == '\n') out.pop_back();
  // Blocks end in a blank line, which the loop above trims so that the page ends in one newline.
  return out;
}

namespace {

// Text for man(7): backslashes and hyphens escaped, `code` in bold, a line that would start with
// a control character guarded.
std::string roff(const std::string& text) {
  std::string out;
  bool bold = false;
  for (char c : text) {
    // One pass over the input, so the backslashes added here are not escaped again.
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      // A bare hyphen may be set as a typographic one; the escaped form keeps flags fit for
      // copying and searching.
      out += "\\-";
    } else if (c == '`') {
      out += bold ? "\\fR" : "\\fB";
      bold = !bold;
    } else {
      out += c;
    }
  }
  // An unpaired backtick would otherwise leave the following text bold.
  if (bold) out += "\\fR";
  return out;
}

std::string roffLine(const std::string& text) {
  std::string line = roff(text);
  // ".mov files" would be read as a request and vanish; the zero-width "\&" in front makes it
  // text. Only the start is checked, so callers pass one line at a time. Text placed after a macro
  // on the same line needs roff alone.
  if (!line.empty() && (line[0] == '.' || line[0] == '\'')) line = "\\&" + line;
  return line + "\n";
}

std::string manBlock(const std::string& text) {
  std::string out;
  bool first = true;
  for (const std::string& paragraph : paragraphsOf(text)) {
    // Goes between paragraphs, not before the first, which continues under whatever the caller
    // wrote.
    if (!first) out += ".PP\n";
    first = false;
    if (isPreformatted(paragraph)) {
      out += ".RS\n.nf\n";
      std::istringstream lines(paragraph);
      // The indent comes from .RS, so the two marker spaces go; as in markdownBlock, each line
      // needs at least two characters.
      for (std::string line; std::getline(lines, line);) out += roffLine(line.substr(2));
      out += ".fi\n.RE\n";
    } else {
      std::istringstream lines(paragraph);
      for (std::string line; std::getline(lines, line);) out += roffLine(line);
    }
  }
  return out;
}

std::string upper(std::string text) {
  for (char& c : text) {
    // Changes ASCII letters alone, whatever the locale, and leaves other bytes as they are.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

std::string manCommand(const ProgramReference& program, const CommandReference& command) {
  std::string out;
  if (!command.name.empty()) out += ".SS " + roff(command.name) + "\n" + roffLine(command.summary + ".") + ".PP\n";
  out += ".B " + roff(program.program + " " + command.usage) + "\n.PP\n" + manBlock(command.description);
  // A named command already sits under .SS, so its parts get bold paragraph titles; for an unnamed
  // one they become sections of the page, such as ".SH OPTIONS".
  const std::string heading = command.name.empty() ? ".SH " : ".PP\n.B ";
  if (!command.flags.empty()) {
    out += heading + (command.name.empty() ? "OPTIONS" : "Flags") + "\n";
    for (const FlagReference& flag : command.flags) {
      // .TP takes the next line as the tag and what follows as its indented body, so the .B line
      // must come directly after it.
      out += ".TP\n.B " + roff(flagSignature(flag)) + "\n" + roffLine(flagFacts(flag));
      if (!flag.fallback.empty()) out += roffLine("If it does not read: " + sentence(flag.fallback));
    }
  }
  if (!command.resultIntro.empty() || !command.fields.empty()) {
    out += heading + (command.name.empty() ? "OUTPUT" : "Result") + "\n" + manBlock(command.resultIntro);
    for (const FieldReference& field : command.fields) {
      std::string facts = field.type + (field.unit.empty() ? "" : ", " + field.unit);
      out += ".TP\n.B " + roff(field.name) + "\n" + roffLine("(" + facts + ") " + field.meaning);
    }
  }
  if (!command.applying.empty()) {
    out += heading + (command.name.empty() ? "APPLYING THE RESULT" : "Applying the result") + "\n.PP\n" +
           manBlock(command.applying);
  }
  if (!command.examples.empty()) {
    out += heading + (command.name.empty() ? "EXAMPLES" : "Examples") + "\n";
    for (const ExampleReference& example : command.examples) {
      out += ".PP\n.RS\n.nf\n" + roffLine(example.command) + ".fi\n.RE\n" + roffLine(example.explanation);
    }
  }
  return out;
}

}  // namespace

std::string manPage(const ProgramReference& program) {
  std::string out = ".\\\" Made from the program's reference table by quorvel-reference.\n";
  out += ".TH " + roff(upper(program.program)) + " 1 \"\" \"quorvel " + program.version + "\" \"User Commands\"\n";
  // Flags and paths must not be hyphenated or stretched.
  out += ".nh\n.ad l\n";
  // Tools such as whatis and apropos read this line, and expect name, "\-" and summary in this
  // form.
  out += ".SH NAME\n" + roff(program.program) + " \\- " + roff(program.summary) + "\n";
  // One paragraph a command line, filled, so long synopses wrap at the terminal's width.
  out += ".SH SYNOPSIS\n";
  std::vector<std::string> synopsis;
  for (const CommandReference& command : program.commands) synopsis.push_back(program.program + " " + command.usage);
  synopsis.push_back(program.program + (program.commands.size() > 1 ? " SUBCOMMAND --help" : " --help"));
  synopsis.push_back(program.program + " --version");
  for (const std::string& line : synopsis) out += ".HP\n" + roffLine(line);
  out += ".SH DESCRIPTION\n" + manBlock(program.description);
  const bool single = program.commands.size() == 1 && program.commands[0].name.empty();
  if (single) {
    // No heading is written first, so the usage line and the command's description continue
    // DESCRIPTION.
    out += manCommand(program, program.commands[0]);
  } else {
    out += ".SH SUBCOMMANDS\n";
    for (const CommandReference& command : program.commands) out += manCommand(program, command);
  }
  for (const SectionReference& section : program.sections) {
    // Upper-casing comes before roff; the other way round it would turn escapes such as "\fB" into
    // "\FB". The quotes keep a title of several words as one argument.
    out += ".SH \"" + roff(upper(section.title)) + "\"\n" + manBlock(section.text);
  }
  out += ".SH \"EXIT STATUS\"\n";
  for (const ExitStatusReference& exit : program.exitStatuses) {
    out += ".TP\n.B " + std::to_string(exit.status) + "\n" + roffLine(exit.meaning);
  }
  if (!program.seeAlso.empty()) {
    out += ".SH \"SEE ALSO\"\n";
    for (size_t i = 0; i < program.seeAlso.size(); ++i) {
      // .BR alternates bold and roman and joins its arguments without a space, so the comma
      // belongs to the second one: the name in bold, then "(1),".
      out += ".BR " + roff(program.seeAlso[i]) + " (1)" + (i + 1 < program.seeAlso.size() ? "," : "") + "\n";
    }
  }
  return out;
}

}  // namespace quorvel::reference
