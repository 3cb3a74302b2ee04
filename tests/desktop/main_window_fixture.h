#pragma once
// A main window in a throw-away world: temp working directory (settings.json), temp per-user folder,
// the build's program folder, scripted boxes, and no web server child or start-up timer.
#include "desktop/engine/capture/tesseract_path.h"
#include "desktop/main_window.h"
#include "store/paths.h"
#include "tests/support/file_size_limit.h"
#include "tests/support/scripted_ui.h"
#include "tests/support/temp_folder.h"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <csignal>
#include <gtest/gtest.h>
#include <memory>
#include <sys/resource.h>

class MainWindowTest : public ::testing::Test {
protected:
    // A window takes the OCR program from its settings for the whole process; the next test must not
    // inherit a path into this test's deleted folder.
    ~MainWindowTest() override { set_tesseract_cmd(m_ocr_program); }

    void SetUp() override
    {
        set_program_folder(QUILLBOX_PROGRAM_DIR);
        set_appdata_base(dir / "appdata");
    }

    QuillboxApp& window()
    {
        if (!m_window) {
            AppStartOptions options;
            options.start_web_server = false;
            options.schedule_startup_disclaimer = false;
            options.account_folder = dir / "accounts";
            m_window = std::make_unique<QuillboxApp>(options);
        }
        return *m_window;
    }

    std::filesystem::path settings_file() const { return dir / "settings.json"; }

    TempFolder dir;
    ScopedWorkingDirectory cwd{dir.path()};
    ScriptedUi boxes;

private:
    QString m_ocr_program = tesseract_cmd();
    std::unique_ptr<QuillboxApp> m_window;
};

// The first visible top-level widget of type T, or nullptr.
template <typename T>
T* find_top_level()
{
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (auto* found = qobject_cast<T*>(widget); found && found->isVisible())
            return found;
    return nullptr;
}
