#pragma once
// Sending a file to the default printer with the system's `lpr`.
#include <QString>

struct LprResult {
    bool printed = false;
    QString error;  // why not, when not printed: not started, timed out, or lpr's own message
};

// Runs `lpr` on the file's absolute path (so no file name is ever read as an option; CUPS lpr also
// refuses "--") and waits at most `timeout_ms`; a hung lpr is killed.
[[nodiscard]] LprResult print_with_lpr(const QString& file, int timeout_ms = 120'000);
