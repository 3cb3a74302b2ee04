/*
 * Runs a real web upload server for each test and points an HTTP client at it. SetUp copies the
 * webserver templates and static folders into a temp program folder. It points the store's program
 * and per-user folders at temp folders, makes a third temp folder the working directory and the
 * TMPDIR, then loads the module, opens the database and serves on a loopback port from its own
 * thread. TearDown undoes this in reverse order: client, server thread, server, database, working
 * directory and TMPDIR. Tests use `db` and `client` directly and seed documents with add_document.
 */
#pragma once
// A web upload server on an ephemeral loopback port, with its program folder (templates, static) and
// per-user folder in temp folders, and an HTTP client aimed at it.
#include "store/document_db.h"
#include "store/paths.h"
#include "tests/support/temp_folder.h"
#include "webserver/web_upload_server.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>

class WebServerFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        namespace fs = std::filesystem;
        const fs::path sources = fs::path(QUILLBOX_SOURCE_DIR) / "webserver";
        // Both copies are made before set_program_folder and load_module, so the program folder is
        // complete when the module first sees it.
        fs::copy(sources / "templates", m_program / "templates", fs::copy_options::recursive);
        fs::copy(sources / "static", m_program / "static", fs::copy_options::recursive);
        set_program_folder(m_program.path());
        set_appdata_base(m_appdata.path());
        m_cwd = std::make_unique<ScopedWorkingDirectory>(m_work.path());
        // A temp folder of this test's own, so the upload's temporary files can be counted.
        if (const char* tmp = std::getenv("TMPDIR"))
            m_old_tmpdir = tmp;
        std::filesystem::create_directories(m_work / "tmp");
        ::setenv("TMPDIR", (m_work / "tmp").c_str(), 1);
        web_upload_server::load_module();
        web_upload_server::setup_logging();
        db = std::make_unique<DocumentDatabase>(web_upload_server::database_path());
        m_server = std::make_unique<WebUploadServer>(*db);
        // Port 0 lets the system choose a free port; port() reports the chosen one, which the
        // client below needs.
        m_server->bind(0);
        // serve() blocks on this thread until TearDown calls stop().
        m_thread = std::thread([this] { m_server->serve(); });
        client = std::make_unique<httplib::Client>("127.0.0.1", m_server->port());
        // Targets are sent exactly as the test writes them, so escapes and odd characters in a
        // path reach the server unchanged.
        client->set_url_encode(false);
        client->set_read_timeout(10, 0);
    }

    void TearDown() override
    {
        client.reset();
        // stop() must come before join(), or join would wait for a serve() that never returns.
        m_server->stop();
        m_thread.join();
        // The server holds a reference to *db, so it is destroyed before the database.
        m_server.reset();
        db.reset();
        // The working directory leaves m_work before the temp folders are removed with the
        // fixture.
        m_cwd.reset();
        if (m_old_tmpdir)
            ::setenv("TMPDIR", m_old_tmpdir->c_str(), 1);
        else
            ::unsetenv("TMPDIR");
    }

    std::filesystem::path program_path() const { return m_program.path(); }
    std::filesystem::path appdata_path() const { return m_appdata.path(); }
    int port() const { return m_server->port(); }
    void set_read_timeout_seconds(int seconds) { m_server->set_read_timeout_seconds(seconds); }

    // Files one document through the store with `bytes` as its file; returns its id.
    std::int64_t add_document(const std::string& name, const std::string& control_number, const std::string& category,
                              const std::string& date, const std::string& file_name, const std::string& bytes,
                              NewDocumentOptions options = {})
    {
        // The file is written into the working temp folder under `file_name`; adding two documents
        // with one name overwrites the earlier file.
        const std::filesystem::path source = m_work / file_name;
        write_text_file(source, bytes);
        options.image_data = DocumentContent(source);
        const auto id = db->add_document(name, control_number, category, date, file_name, options);
        // An empty result means the store refused the add; throwing makes the test fail here
        // instead of using a missing id.
        if (!id)
            throw std::runtime_error("add_document failed");
        return *id;
    }

    std::unique_ptr<DocumentDatabase> db;
    std::unique_ptr<httplib::Client> client;

private:
    TempFolder m_program;
    TempFolder m_appdata;
    TempFolder m_work;
    std::unique_ptr<ScopedWorkingDirectory> m_cwd;
    std::unique_ptr<WebUploadServer> m_server;
    // A std::thread still joinable at destruction ends the program, so TearDown's join is
    // required.
    std::thread m_thread;
    std::optional<std::string> m_old_tmpdir;
};
