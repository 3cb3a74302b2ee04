// The request-handling layer on its own, without a socket.
#include "store/document_db.h"
#include "store/paths.h"
#include "tests/support/temp_folder.h"
#include "webserver/web_upload_server.h"

#include <gtest/gtest.h>

TEST(WebUploadHandler, DocumentsStoredInTheDatabaseHaveNoFileHere)
{
    TempFolder dir;
    ScopedWorkingDirectory cwd(dir.path());
    set_appdata_base(dir / "appdata");
    set_program_folder(dir / "program");
    std::filesystem::create_directories(dir / "appdata" / "database");
    write_text_file(dir / "settings.json", R"({"storage_method": "database"})");
    write_text_file(dir / "source.pdf", "%PDF blob");
    DocumentDatabase db(dir / "appdata" / "database" / "documents.db");
    NewDocumentOptions options;
    options.image_data = DocumentContent(dir / "source.pdf");
    const auto id = db.add_document("Blob", "DOC-0000000B", "Other", "2024-01-01", "source.pdf", options);
    ASSERT_TRUE(id);

    WebUploadHandler handler(db, 1234);
    const std::string doc = std::to_string(*id);
    const WebReply details = handler.do_GET("/api/document/" + doc);
    EXPECT_EQ(details.status, 404);
    EXPECT_EQ(details.body,
              R"({"success":false,"error":"Document file not found on server","file_path":"DOC-0000000B.pdf"})");
    for (const std::string& target : {"/document/" + doc + "/preview", "/download/" + doc}) {
        const WebReply reply = handler.do_GET(target);
        EXPECT_EQ(reply.status, 404) << target;
        EXPECT_EQ(reply.error_message.value_or(""), "File Not Found") << target;
    }
    EXPECT_EQ(handler.do_GET("/api/status").status, 200);
}
