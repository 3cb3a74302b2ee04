#pragma once
// Local time texts of the account files: "2024-03-05T10:15:00.123456", the fraction left out when the
// microseconds are zero. Readers accept both forms, and a date alone or a time without seconds.
#include "accounts/account_types.h"

#include <optional>
#include <string>
#include <string_view>

namespace account_time {

// The system's local wall clock.
LocalTime system_local_now();

std::string local_time_text(LocalTime time);

// None when the text is not a local date-time of the forms above (no zone, real calendar values).
std::optional<LocalTime> parse_local_time(std::string_view text);

// "20240305-101500": a time that can stand in a file name.
std::string file_stamp(LocalTime time);

}  // namespace account_time
