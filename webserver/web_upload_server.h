#pragma once
// The web upload server, run in its own process by `quillbox --run-web-server [--port N]`.
#include <optional>

// Serves until the process is stopped. Throws when the server cannot be prepared (the caller prints
// "Failed to run web server: " and exits 1); failures once it runs are logged and end the call.
namespace web_upload_server {
void run(std::optional<int> port = std::nullopt);
}
