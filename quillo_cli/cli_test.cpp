// The integer-argument rule and option extraction.
#include "quillo_cli/cli.h"

#include <gtest/gtest.h>

TEST(ParseInteger, FollowsTheRule) {
  struct Case {
    const char* text;
    std::optional<int64_t> value;
  };
  const Case cases[] = {
      {"0", 0}, {"7", 7}, {"+7", 7}, {"007", 7}, {"-0", 0}, {"+0", 0}, {"-3", -3},
      {"9223372036854775807", INT64_MAX}, {"-9223372036854775808", INT64_MIN},
      {"00000000000000000000009223372036854775807", INT64_MAX},
      {"", {}}, {" 5", {}}, {"5 ", {}}, {"5\t", {}}, {"5x", {}}, {"1e3", {}}, {"0x10", {}}, {"1.0", {}},
      {"+", {}}, {"-", {}}, {"--5", {}}, {"+-5", {}}, {"1_000", {}},
      {"9223372036854775808", {}}, {"-9223372036854775809", {}}, {"99999999999999999999", {}},
      {"\xD9\xA3", {}},  // ARABIC-INDIC DIGIT THREE
      {"\xEF\xBC\x95", {}},  // FULLWIDTH DIGIT FIVE
  };
  for (const Case& c : cases) EXPECT_EQ(parseInteger(c.text), c.value) << '"' << c.text << '"';
}

TEST(IntFlag, RemovesTheFirstOptionAndItsValue) {
  struct Case {
    std::vector<std::string> before;
    int64_t value;
    std::vector<std::string> after;
  };
  const Case cases[] = {
      {{"history"}, 20, {"history"}},
      {{"history", "-n", "5"}, 5, {"history"}},
      {{"-n", "5", "history"}, 5, {"history"}},
      {{"search", "-n", "5", "-n", "7"}, 5, {"search", "-n", "7"}},
      {{"history", "-n5"}, 20, {"history", "-n5"}},
      {{"history", "-n=5"}, 20, {"history", "-n=5"}},
      {{"history", "-n", "-3"}, -3, {"history"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> list = c.before;
    EXPECT_EQ(intFlag("-n", list, 20), c.value);
    EXPECT_EQ(list, c.after);
  }
}

TEST(IntFlag, FailsWithoutANumber) {
  for (const std::vector<std::string>& list : std::vector<std::vector<std::string>>{
           {"history", "-n"}, {"-n", "x", "history"}, {"-n", "", "history"}, {"-n", "--json"}}) {
    std::vector<std::string> copy = list;
    EXPECT_EXIT(intFlag("-n", copy, 20), testing::ExitedWithCode(1), "^-n needs a number\n$");
  }
}
