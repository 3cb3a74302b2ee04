/*
 * Test fixture that builds the full main window, with its web server and startup disclaimer turned
 * off, over a per-test temporary folder. It hands tests the window's View tab plus a separate
 * DocumentDatabase for seeding documents. The constructor redirects the per-user and program
 * folders and puts a stub folder first on PATH before the window is built. The destructor destroys
 * the window before restoring PATH. Helpers add documents, write argument-recording stub programs,
 * answer the export dialog through a queued callback, and read the status text and the tab's
 * listed names.
 */
#pragma once
// A View tab inside a main window over a fresh per-user folder, with a scripted ui() and a folder of
// recording stubs for outside programs put first on PATH.
#include "desktop/documents/document_viewer.h"
#include "desktop/export_dialog.h"
#include "desktop/main_window.h"
#include "store/paths.h"
#include "tests/support/scripted_ui.h"
#include "tests/support/temp_folder.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QStatusBar>
#include <QTimer>
#include <gtest/gtest.h>

#include <cstdlib>

class ViewTabTest : public ::testing::Test {
protected:
    ViewTabTest()
    {
        // Done first, so the window and the store created below see the temporary folders.
        set_appdata_base(temp / "appdata");
        set_program_folder(QUILLBOX_PROGRAM_DIR);
        std::filesystem::create_directories(temp / "bin");
        // The old PATH is saved, empty if it was unset, so the destructor can restore it. The stub
        // folder then goes first, so its scripts shadow same-named programs.
        m_old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
        ::setenv("PATH", ((temp / "bin").string() + ":" + m_old_path).c_str(), 1);
        AppStartOptions options;
        options.start_web_server = false;
        options.schedule_startup_disclaimer = false;
        options.account_folder = temp / "accounts";
        window = std::make_unique<QuillboxApp>(options);
        tab = window->view_tab;
        store = std::make_unique<DocumentDatabase>();
    }

    ~ViewTabTest() override
    {
        // The window is destroyed while PATH still lists the stubs, so anything it runs while
        // closing still finds them.
        window.reset();
        ::setenv("PATH", m_old_path.c_str(), 1);
    }

    // Adds a document whose stored file holds `content`; returns its record.
    DocumentRecord add(const std::string& name, const std::string& control_number, const std::string& category,
                       const NewDocumentOptions& options = {}, const std::string& extension = ".png",
                       const std::string& content = "file bytes")
    {
        // The source file is named after the control number, so each call needs a distinct control
        // number or it overwrites an earlier source.
        const auto source = temp / "sources" / (control_number + extension);
        write_text_file(source, content);
        const auto id = store->add_document(name, control_number, category, "2024-05-06", source.string(), options);
        EXPECT_TRUE(id) << control_number;
        return *store->get_document_by_control_number(control_number);
    }

    // An executable script in the stub folder on PATH that records its arguments, one per line.
    std::filesystem::path stub(const std::string& program, int exit_code = 0)
    {
        const auto log = temp / (program + ".log");
        const auto script = temp / "bin" / program;
        // The script appends each argument on its own line to <program>.log, then runs whatever
        // stub_done_line writes for that log, and exits with exit_code so a test can make the
        // outside program fail.
        write_text_file(script, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" + log.string() +
                                    "'\n" + stub_done_line(log) + "exit " + std::to_string(exit_code) + "\n");
        // owner_all grants read, write and execute to the owner; without execute, the shell's PATH
        // lookup would not run the script.
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
        return log;
    }

    // Runs Export Results with its options dialog answered: Export to `target`.
    void export_results_to(const std::filesystem::path& target)
    {
        // Queued before export_results() is called, because that call does not return while its
        // dialog is open; the zero-delay timer fires from the dialog's own event loop.
        QTimer::singleShot(0, tab, [this, target] {
            auto* dialog = tab->findChild<ExportDialog*>();
            ASSERT_TRUE(dialog);
            dialog->location_entry->setText(QString::fromStdString(target.string()));
            dialog->on_export();
        });
        tab->export_results();
    }

    QString status_text() const
    {
        // Prefers the window's own status label when it has one, else the status bar's current
        // message.
        if (window->status_text)
            return window->status_text->text();
        return window->statusBar()->currentMessage();
    }

    QStringList rows() const
    {
        QStringList out;
        for (int r = 0; r < tab->doc_model->rowCount(); ++r)
            out << tab->doc_model->index(r, 1).data().toString();
        return out;
    }

    const ShownBox& last_box() const { return ui.boxes.last(); }

    TempFolder temp;
    ScopedWorkingDirectory cwd{temp.path()};
    ScriptedUi ui;
    std::unique_ptr<QuillboxApp> window;
    ViewerFrame* tab = nullptr;
    std::unique_ptr<DocumentDatabase> store;

private:
    std::string m_old_path;
};
