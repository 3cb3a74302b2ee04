#include "store/paths.h"

#include <gtest/gtest.h>
#include <regex>

TEST(LocalTimeText, IsIsoWithSixFractionDigitsOrNone)
{
    const std::regex form(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{6})?)");
    for (int i = 0; i < 50; ++i) {
        const std::string text = local_time_text();
        EXPECT_TRUE(std::regex_match(text, form)) << text;
    }
}
