/*
 * Converts between LocalTime and text. fields_of splits a time into date and clock parts, and both
 * local_time_text and file_stamp format those parts. parse_local_time reads the text form back
 * with the digits and take scanners, each of which advances the shared position only when it
 * succeeds. system_local_now builds the current wall-clock time from the system clock and the C
 * library's zone conversion.
 */
#include "accounts/common/account_time.h"

#include <cstdio>
#include <ctime>

namespace account_time {
namespace chr = std::chrono;

namespace {

// Holds the calendar and clock parts of one time; micros is the sub-second part, from 0 to 999999.
struct Fields {
    int year;
    unsigned month;
    unsigned day;
    long hours;
    long minutes;
    long seconds;
    long long micros;
};

Fields fields_of(LocalTime time)
{
    // Floors to midnight, so a time before 1970 still gets its own day and a clock part between 0
    // and 24 h.
    const auto day = chr::floor<chr::days>(time);
    const chr::year_month_day date{day};
    const chr::hh_mm_ss clock{time - day};
    return {static_cast<int>(date.year()), static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
            static_cast<long>(clock.hours().count()), static_cast<long>(clock.minutes().count()),
            static_cast<long>(clock.seconds().count()), static_cast<long long>(clock.subseconds().count())};
}

// Reads exactly `width` decimal digits at `pos`.
std::optional<long> digits(std::string_view text, std::size_t& pos, std::size_t width)
{
    // Checks the length before reading, so a short text fails instead of reading past its end.
    if (pos + width > text.size())
        return std::nullopt;
    long value = 0;
    for (std::size_t i = 0; i < width; ++i) {
        const char c = text[pos + i];
        if (c < '0' || c > '9')
            return std::nullopt;
        // For example, "0712" with width 4 gives 712.
        value = value * 10 + (c - '0');
    }
    pos += width;
    return value;
}

bool take(std::string_view text, std::size_t& pos, char c)
{
    if (pos < text.size() && text[pos] == c) {
        ++pos;
        return true;
    }
    return false;
}

}  // namespace

LocalTime system_local_now()
{
    // localtime_r works only on whole seconds, so the microseconds are split off here and added
    // back at the end. For example, 12:00:05.250000 gives whole = 12:00:05 and now - whole =
    // 250000 µs.
    const auto now = chr::time_point_cast<chr::microseconds>(chr::system_clock::now());
    const auto whole = chr::floor<chr::seconds>(now);
    const std::time_t seconds = chr::system_clock::to_time_t(whole);
    std::tm tm{};
    ::localtime_r(&seconds, &tm);
    // tm_year counts from 1900 and tm_mon from 0, hence the two offsets.
    const chr::local_days day{chr::year{tm.tm_year + 1900} / chr::month{static_cast<unsigned>(tm.tm_mon + 1)} /
                              chr::day{static_cast<unsigned>(tm.tm_mday)}};
    return LocalTime{day} + chr::hours{tm.tm_hour} + chr::minutes{tm.tm_min} + chr::seconds{tm.tm_sec} + (now - whole);
}

std::string local_time_text(LocalTime time)
{
    const Fields f = fields_of(time);
    char text[48];
    int n = std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02ld:%02ld:%02ld", f.year, f.month, f.day, f.hours,
                          f.minutes, f.seconds);
    // Writes the fraction only when it is nonzero, and then always with six digits: 5 µs gives
    // ".000005".
    if (f.micros != 0)
        n += std::snprintf(text + n, sizeof text - static_cast<std::size_t>(n), ".%06lld", f.micros);
    return std::string(text, static_cast<std::size_t>(n));
}

std::optional<LocalTime> parse_local_time(std::string_view text)
{
    std::size_t pos = 0;
    const auto year = digits(text, pos, 4);
    if (!year || !take(text, pos, '-'))
        return std::nullopt;
    const auto month = digits(text, pos, 2);
    if (!month || !take(text, pos, '-'))
        return std::nullopt;
    const auto day = digits(text, pos, 2);
    if (!day)
        return std::nullopt;
    const chr::year_month_day date{chr::year{static_cast<int>(*year)}, chr::month{static_cast<unsigned>(*month)},
                                   chr::day{static_cast<unsigned>(*day)}};
    if (!date.ok())
        return std::nullopt;
    // A bare date is accepted and means midnight of that day.
    LocalTime time{chr::local_days{date}};
    if (pos == text.size())
        return time;

    // Date and time may be separated by 'T' or a space. Hours and minutes must come together, and
    // seconds are optional.
    if (!take(text, pos, 'T') && !take(text, pos, ' '))
        return std::nullopt;
    const auto hours = digits(text, pos, 2);
    if (!hours || *hours > 23 || !take(text, pos, ':'))
        return std::nullopt;
    const auto minutes = digits(text, pos, 2);
    if (!minutes || *minutes > 59)
        return std::nullopt;
    time += chr::hours{*hours} + chr::minutes{*minutes};
    if (pos == text.size())
        return time;

    if (!take(text, pos, ':'))
        return std::nullopt;
    const auto seconds = digits(text, pos, 2);
    // Accepts only 0 to 59, so a leap second of 60 is refused.
    if (!seconds || *seconds > 59)
        return std::nullopt;
    time += chr::seconds{*seconds};
    if (pos == text.size())
        return time;

    if (!take(text, pos, '.'))
        return std::nullopt;
    // The fraction must run to the end of the text. It may be 3 digits of milliseconds, multiplied
    // by 1000, or 6 digits of microseconds: ".250" and ".250000" both give 250000 µs.
    const std::size_t width = text.size() - pos;
    if (width != 3 && width != 6)
        return std::nullopt;
    const auto fraction = digits(text, pos, width);
    if (!fraction)
        return std::nullopt;
    return time + chr::microseconds{width == 3 ? *fraction * 1000 : *fraction};
}

std::string file_stamp(LocalTime time)
{
    const Fields f = fields_of(time);
    char text[32];
    // Uses only digits and one hyphen, so the stamp fits a file name: 09:05:03 gives
    // "YYYYMMDD-090503". The fraction is dropped, so two times within one second give the same
    // stamp.
    const int n = std::snprintf(text, sizeof text, "%04d%02u%02u-%02ld%02ld%02ld", f.year, f.month, f.day, f.hours,
                                f.minutes, f.seconds);
    return std::string(text, static_cast<std::size_t>(n));
}

}  // namespace account_time
