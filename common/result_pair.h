#pragma once
// The answer of an operation that reports instead of throwing: a success flag and a text for the user.
// Header-only and free of dependencies, so every layer (the store, the account libraries) may use it.
#include <string>

// The store and the account libraries each declare this same type without including each other;
// the shared guard lets a file that includes both (the entry point) see it once.
#ifndef QUILLBOX_RESULT_PAIR_DEFINED
#define QUILLBOX_RESULT_PAIR_DEFINED
struct [[nodiscard]] ResultPair {
    bool ok = false;
    std::string message;
};
#endif
