#pragma once
// The web server's log: level INFO, "YYYY-MM-DD HH:MM:SS,mmm LEVEL message" to the error stream and, when
// it can be opened, to logs/web_server.log in the per-user folder (appended).
#include <string>

namespace web_upload_server {

// Replaces an earlier set-up.
void setup_logging();
void log_info(const std::string& message);
void log_error(const std::string& message, const std::string& trace = {});

}  // namespace web_upload_server
