#pragma once
// Types that both account libraries hand to their callers. Header-only: neither library links the other.
#include <chrono>
#include <functional>
#include <optional>
#include <string>

// The outcome of an account or verification operation: a flag and a text (on some successes the text
// carries a value, such as a token or an address).
// The store and the account libraries each declare this same type without including each other;
// the shared guard lets a file that includes both (the entry point) see it once.
#ifndef QUILLBOX_RESULT_PAIR_DEFINED
#define QUILLBOX_RESULT_PAIR_DEFINED
struct [[nodiscard]] ResultPair {
    bool ok = false;
    std::string message;
};
#endif

// Local wall-clock time without a zone, to the microsecond: stored times are written in this form and
// compared as such, so "two days later" means the same wall-clock time two calendar days on.
using LocalTime = std::chrono::local_time<std::chrono::microseconds>;

// Reads the clock; the libraries read the system's local clock unless they are handed another one.
using LocalClock = std::function<LocalTime()>;

// Looks up an environment variable; none when it is unset (set to "" is not unset).
using EnvironmentLookup = std::function<std::optional<std::string>(const std::string& name)>;

// Empty when a loaded library reports the interface version of the header the program was built with;
// otherwise why the program cannot go on.
[[nodiscard]] inline std::string library_version_problem(const char* library, int found, int needed)
{
    if (found == needed)
        return {};
    return std::string(library) + " has interface version " + std::to_string(found) + ", this program needs version " +
           std::to_string(needed);
}
