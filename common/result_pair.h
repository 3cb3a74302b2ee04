#pragma once
// The answer of an operation that reports instead of throwing: a success flag and a text for the user.
// Header-only and free of dependencies, so every layer (the store, the account libraries) may use it;
// both include this one definition.
#include <string>

struct [[nodiscard]] ResultPair {
    bool ok = false;
    std::string message;
};
