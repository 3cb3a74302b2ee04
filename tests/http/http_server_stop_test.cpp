// The shared HTTP server on a loopback port: a stop that comes before serving has begun or while an
// upload's form is being read, and the body limit for declared and chunked bodies.
#include "tests/support/raw_socket.h"
#include "tests/support/temp_folder.h"
#include "http/http_server.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// True when a TCP connection to the loopback port is refused.
}  // namespace

TEST(HttpServer, AStopBeforeServingBeginsStillClosesThePort)
{
    for (int round = 0; round < 20; ++round) {
        http::ServerOptions options;
        options.address = "127.0.0.1";
        options.access_log = false;
        auto server = std::make_unique<http::HttpServer>(options);
        server->set_handler([](const http::Request&) { return http::Reply{}; });
        server->bind(0);
        const int port = server->port();
        auto served = std::async(std::launch::async, [&] { return server->serve(); });
        if (round % 2 == 0)
            server->stop();  // most likely before serve() has begun
        else {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            server->stop();
        }
        ASSERT_EQ(served.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "round " << round;
        EXPECT_TRUE(served.get());
        EXPECT_FALSE(accepts_connections(port)) << "round " << round;
    }
}

TEST(HttpServer, BodiesOverTheLimitAreAnswered413WhateverTheirFraming)
{
    TempFolder dir;
    http::ServerOptions options;
    options.address = "127.0.0.1";
    options.access_log = false;
    options.max_body_bytes = 4096;
    http::HttpServer server(options);
    std::atomic<int> handled{0};
    server.set_form_handler([](const http::Request&) { return true; }, dir.path(),
                            [&](const http::Request&, const std::optional<http::UploadForm>& form) {
                                ++handled;
                                http::Reply reply;
                                reply.content_type = "text/plain";
                                reply.body = form ? "form" : "no form";
                                return reply;
                            });
    server.bind(0);
    std::thread serving([&] { server.serve(); });

    httplib::Client client("127.0.0.1", server.port());
    const auto post = [&](std::size_t bytes, bool chunked) {
        const std::string content(bytes, 'x');
        httplib::MultipartFormDataItems items = {{"file", content, "big.bin", "application/octet-stream"}};
        if (!chunked)
            return client.Post("/upload", items);
        httplib::MultipartFormDataProviderItems provided = {
            {"file",
             [content](std::size_t offset, httplib::DataSink& sink) {
                 if (offset < content.size())
                     sink.write(content.data() + offset, std::min<std::size_t>(1000, content.size() - offset));
                 else
                     sink.done();
                 return true;
             },
             "big.bin", "application/octet-stream"}};
        return client.Post("/upload", httplib::Headers{}, {}, provided);
    };
    for (const bool chunked : {false, true}) {
        const auto small = post(1000, chunked);
        ASSERT_TRUE(small);
        EXPECT_EQ(small->status, 200);
        EXPECT_EQ(small->body, "form");
        const auto large = post(8000, chunked);
        ASSERT_TRUE(large) << httplib::to_string(large.error());
        EXPECT_EQ(large->status, 413) << (chunked ? "chunked" : "with length");
        EXPECT_NE(large->body.find("Upload too large: at most 4096 bytes can be sent"), std::string::npos)
            << large->body;
    }
    EXPECT_EQ(handled, 2);
    // No part file outlives its request.
    EXPECT_TRUE(fs::is_empty(dir.path()));
    server.stop();
    serving.join();
}

// A server stopped while a form reader waits for the rest of an upload stops that reader too, and the
// upload leaves nothing on disk once the server is gone.
TEST(HttpServer, AStopDuringAnUploadEndsItsFormReader)
{
    TempFolder dir;
    http::ServerOptions options;
    options.address = "127.0.0.1";
    options.access_log = false;
    auto server = std::make_unique<http::HttpServer>(options);
    std::atomic<int> handled{0};
    server->set_form_handler([](const http::Request&) { return true; }, dir.path(),
                             [&](const http::Request&, const std::optional<http::UploadForm>&) {
                                 ++handled;
                                 return http::Reply{};
                             });
    server->bind(0);
    std::promise<void> stopped;
    std::thread serving([&] {
        server->serve();
        stopped.set_value();
    });

    RawSocket upload(server->port());
    upload.send("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=b\r\n"
                "Content-Length: 10000000\r\n\r\n--b\r\nContent-Disposition: form-data; name=\"file\"; "
                "filename=\"a.pdf\"\r\n\r\n" + std::string(300 * 1024, 'x'));
    // The spooled body and the file part: the reader is in the part, waiting for more.
    for (int i = 0; i < 500 && std::distance(fs::directory_iterator(dir.path()), {}) < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(std::distance(fs::directory_iterator(dir.path()), {}), 2);

    server->stop();
    if (stopped.get_future().wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        // Left behind, so that the failure is reported instead of the test hanging.
        serving.detach();
        (void)server.release();
        FAIL() << "serve() did not return while a form reader waited";
    }
    serving.join();
    server.reset();
    EXPECT_EQ(handled, 0);
    EXPECT_TRUE(fs::is_empty(dir.path()));
}
