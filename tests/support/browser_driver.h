#pragma once
// Runs a node script that drives headless Chromium against a page served by the test:
// `node SCRIPT URL CHROMIUM PROFILE [EXTRA...]`, the script printing what it saw as JSON.
#include <QString>
#include <QStringList>
#include <chrono>
#include <string>

struct [[nodiscard]] BrowserDriverRun {
    bool finished = false;  // within the time limit
    int exit_code = -1;
    std::string out;
    std::string err;
};

// Whether node and Chromium are installed.
bool browser_driver_available();

BrowserDriverRun run_browser_driver(const QString& script, const QString& url, const QStringList& extra = {},
                                    std::chrono::milliseconds limit = std::chrono::seconds(90));
