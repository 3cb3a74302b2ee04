/*
 * Checks that the Help menu's Storage Demo action runs a demo on the console and reports its
 * outcome in a message box. ConsoleRedirect swaps the buffers of std::cin and std::cout for string
 * streams while it lives, so the test supplies the input and reads the output. Given input lines,
 * the demo runs through and an information box follows. Given empty input, it stops before making
 * anything and an error box names the closed input.
 */
#include "tests/desktop/main_window_fixture.h"
#include "tests/support/qstring_printer.h"

#include <iostream>
#include <sstream>

namespace {

// Points std::cin and std::cout at strings for the life of the object.
class ConsoleRedirect {
public:
    // m_out is declared before m_old_out, so it already exists when its buffer is installed in
    // std::cout.
    explicit ConsoleRedirect(const std::string& input)
        : m_in(input), m_old_in(std::cin.rdbuf(m_in.rdbuf())), m_old_out(std::cout.rdbuf(m_out.rdbuf()))
    {
        // Clears any eof or fail state left on std::cin by earlier reads, since those flags belong
        // to the stream, not the buffer.
        std::cin.clear();
    }
    ~ConsoleRedirect()
    {
        std::cin.rdbuf(m_old_in);
        // Clears again because the empty-input case leaves std::cin at eof, which later tests
        // would otherwise inherit.
        std::cin.clear();
        std::cout.rdbuf(m_old_out);
    }
    ConsoleRedirect(const ConsoleRedirect&) = delete;
    ConsoleRedirect& operator=(const ConsoleRedirect&) = delete;

    std::string output() const { return m_out.str(); }

private:
    std::istringstream m_in;
    std::ostringstream m_out;
    std::streambuf* m_old_in;
    std::streambuf* m_old_out;
};

TEST_F(MainWindowTest, StorageDemoRunsOnTheConsoleAndReportsItsOutcome)
{
    QuillboxApp& app = window();
    QAction* demo = nullptr;
    for (QAction* action : app.help_menu->actions())
        if (action->text() == "Storage Demo")
            demo = action;
    ASSERT_NE(demo, nullptr);
    {
        ConsoleRedirect console("\n\n");
        demo->trigger();
        EXPECT_NE(console.output().find("Successfully deleted image from database"), std::string::npos);
    }
    ASSERT_EQ(boxes.boxes.size(), 1);
    EXPECT_EQ(boxes.boxes[0].kind, "information");
    EXPECT_EQ(boxes.boxes[0].title, "Demo Complete");
    EXPECT_EQ(boxes.boxes[0].text, "Storage demo completed successfully!");

    // Started from a desktop launcher there is no console input: the demo stops before it makes anything.
    {
        ConsoleRedirect console("");
        demo->trigger();
        EXPECT_EQ(console.output().find("Creating sample images"), std::string::npos);
    }
    ASSERT_EQ(boxes.boxes.size(), 2);
    EXPECT_EQ(boxes.boxes[1].kind, "error");
    EXPECT_EQ(boxes.boxes[1].title, "Demo Error");
    EXPECT_EQ(boxes.boxes[1].text, "Error running storage demo: no console input: standard input is closed");
}

}  // namespace
