// The pages made from the reference tables: docs/<program>.md as committed must be what the
// tables make now, and the manual pages built beside the programs must read cleanly in man.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "reference.h"
#include "reference/setup_reference.h"
#include "reference/vision_reference.h"
#include "reference/voice_reference.h"
#include "support/process.h"

namespace quorvel {
namespace {

std::string fileText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<const reference::ProgramReference*> programs() {
  return {&vision::visionReference(), &voice::voiceReference(), &setup::setupReference()};
}

TEST(ReferencePages, DocsAreWhatTheTablesMake) {
  for (const reference::ProgramReference* program : programs()) {
    const std::filesystem::path page = std::filesystem::path(QUORVEL_SOURCE_DIR) / "docs" / (program->program + ".md");
    EXPECT_EQ(fileText(page), reference::markdownPage(*program))
        << page << " is out of date: run build/reference/quorvel-reference markdown docs";
  }
}

TEST(ReferencePages, ManualPagesAreTheTablesAndReadCleanly) {
  for (const reference::ProgramReference* program : programs()) {
    const std::filesystem::path page = std::filesystem::path(QUORVEL_MAN_DIR) / (program->program + ".1");
    SCOPED_TRACE(page.string());
    EXPECT_EQ(fileText(page), reference::manPage(*program));
    // groff's warnings catch what escaping missed: a line read as a request, an unknown escape.
    testing::ProcessResult check = testing::runProcess({"groff", "-man", "-ww", "-z", "-Tutf8", page.string()});
    EXPECT_EQ(check.exit_status, 0);
    EXPECT_EQ(check.err, "");
    testing::ProcessResult text = testing::runProcess({"groff", "-man", "-Tascii", "-P-cbou", page.string()});
    ASSERT_EQ(text.exit_status, 0);
    for (const reference::CommandReference& command : program->commands) {
      for (const reference::FlagReference& flag : command.flags) {
        EXPECT_NE(text.out.find("--" + flag.name), std::string::npos) << "--" << flag.name;
      }
      for (const reference::FieldReference& field : command.fields) {
        EXPECT_NE(text.out.find(field.name), std::string::npos) << field.name;
      }
    }
  }
}

}  // namespace
}  // namespace quorvel
