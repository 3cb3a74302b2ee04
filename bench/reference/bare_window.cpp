// The reference of the start-up benchmark: a bare Qt window of the main window's size and place, and
// nothing else, started and shown as the program starts and shows its own.
#include <QApplication>
#include <QMainWindow>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QMainWindow window;
    window.setWindowTitle(QStringLiteral("Bare"));
    window.resize(900, 700);
    window.move(0, 0);
    window.show();
    return app.exec();
}
