#include "webserver/web_upload_server.h"

#include <stdexcept>

void web_upload_server::run(std::optional<int>)
{
    throw std::runtime_error("the web server is not part of this build yet");
}
