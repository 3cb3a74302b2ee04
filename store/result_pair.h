#pragma once
// The answer of an operation that reports instead of throwing: a success flag and a text for the user.
#include <string>

struct [[nodiscard]] ResultPair {
    bool ok = false;
    std::string message;
};
