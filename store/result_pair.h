#pragma once
// The answer of an operation that reports instead of throwing: a success flag and a text for the user.
#include <string>

// accounts/account_types.h holds the same struct for the account libraries, which cannot include the
// store; the desktop sees both headers, so both define it under this one guard.
#ifndef QUILLBOX_RESULT_PAIR_DEFINED
#define QUILLBOX_RESULT_PAIR_DEFINED
struct [[nodiscard]] ResultPair {
    bool ok = false;
    std::string message;
};
#endif
