/*
 * Checks how numbers and texts are read from the environment, and which values cause a warning.
 * The fixture redirects the logger into a vector, so a test sets variables, reads them and then
 * counts the lines. Warnings are remembered for the whole process, across tests, so a case that
 * expects one needs a variable and value pair not warned of before.
 */
#include "platform/setting/setting.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/log/log.hpp"

namespace platform::setting {
namespace {

// Sets the variables for the test's life and gathers the logger's lines.
struct SettingTest : ::testing::Test {
  std::vector<std::string> lines;
  log::Sink before;
  void SetUp() override {
    // The sink captures this fixture, so TearDown must put the former one back before the fixture
    // is destroyed.
    before = log::SetSink([this](std::string_view l) { lines.emplace_back(l); });
  }
  void TearDown() override {
    log::SetSink(before);
    // Later tests rely on starting with both variables unset, as the first read in
    // FirstNameThatGivesAValueWins does.
    for (const char* n : {"SETTING_TEST_A", "SETTING_TEST_B"}) ::unsetenv(n);
  }
};

TEST_F(SettingTest, Numbers) {
  struct {
    const char* value;  // null: unset
    std::optional<std::uint64_t> want;
    bool warns;
  } cases[] = {
      {nullptr, std::nullopt, false},
      {"", std::nullopt, false},
      {"7", 7, false},
      {"0100", 100, false},
      {"1000", 1000, false},
      {"1001", std::nullopt, true},  // beyond the range: ignored, not clamped
      {"0", std::nullopt, true},     // below it
      {"99999999999999999999999", std::nullopt, true},
      {" 7", std::nullopt, true},
      {"7 ", std::nullopt, true},
      {"+7", std::nullopt, true},
      {"-7", std::nullopt, true},
      {"7ms", std::nullopt, true},
      {"0x10", std::nullopt, true},
  };
  for (const auto& c : cases) {
    if (c.value) {
      ::setenv("SETTING_TEST_A", c.value, 1);
    } else {
      ::unsetenv("SETTING_TEST_A");
    }
    lines.clear();
    EXPECT_EQ(Uint({"SETTING_TEST_A"}, 1, 1000), c.want) << (c.value ? c.value : "(unset)");
    // Fatal on a mismatch, because lines[0] is read next and must exist.
    ASSERT_EQ(lines.size(), c.warns ? 1u : 0u) << (c.value ? c.value : "(unset)");
    if (c.warns) {
      EXPECT_NE(lines[0].find("SETTING_TEST_A=\"" + std::string(c.value) + "\""), std::string::npos)
          << lines[0];
    }
  }
}

TEST_F(SettingTest, FirstNameThatGivesAValueWins) {
  ::setenv("SETTING_TEST_B", "20", 1);
  EXPECT_EQ(Uint({"SETTING_TEST_A", "SETTING_TEST_B"}, 0, 100), 20u);  // A unset
  ::setenv("SETTING_TEST_A", "10", 1);
  EXPECT_EQ(Uint({"SETTING_TEST_A", "SETTING_TEST_B"}, 0, 100), 10u);
  ::setenv("SETTING_TEST_A", "lots", 1);  // invalid: the general one applies
  EXPECT_EQ(Uint({"SETTING_TEST_A", "SETTING_TEST_B"}, 0, 100), 20u);
  // Only the numeric read of "lots" warned; the reads of 20 and 10 were valid.
  EXPECT_EQ(lines.size(), 1u);

  EXPECT_EQ(Text({"SETTING_TEST_A", "SETTING_TEST_B"}), "lots");
  ::setenv("SETTING_TEST_A", "", 1);
  EXPECT_EQ(Text({"SETTING_TEST_A", "SETTING_TEST_B"}), "20");
  ::unsetenv("SETTING_TEST_B");
  EXPECT_EQ(Text({"SETTING_TEST_A", "SETTING_TEST_B"}), "");
}

TEST_F(SettingTest, WarnsOncePerVariableAndValue) {
  ::setenv("SETTING_TEST_B", "x1", 1);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Uint({"SETTING_TEST_B"}, 0, 9), std::nullopt);
  ::setenv("SETTING_TEST_B", "x2", 1);
  EXPECT_EQ(Uint({"SETTING_TEST_B"}, 0, 9), std::nullopt);
  // Three reads of "x1" give one line and the new value "x2" gives the second.
  EXPECT_EQ(lines.size(), 2u);
}

}  // namespace
}  // namespace platform::setting
