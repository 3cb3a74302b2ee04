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

TEST(LocalTimeText, CarriesTheClocksMicrosecondsNotMillisecondsTimesAThousand)
{
    // Uploads in one burst must not tie: some of many readings have microseconds of their own.
    bool finer_than_milliseconds = false;
    for (int i = 0; i < 200 && !finer_than_milliseconds; ++i) {
        const std::string text = local_time_text();
        finer_than_milliseconds = text.size() == 26 && text.substr(23) != "000";
    }
    EXPECT_TRUE(finer_than_milliseconds);
}
