#pragma once
// The program's look: a base style chosen by system and the program's colours as one application
// style sheet, so every widget of the process (the main window's tabs and all dialogs) takes them.
#include <QString>
#include <memory>

class QWidget;

class AppTheme {
public:
    static constexpr const char* PRIMARY_COLOR = "#1a2530";
    static constexpr const char* SECONDARY_COLOR = "#2980b9";
    static constexpr const char* BG_COLOR = "#f5f7fa";
    static constexpr const char* TEXT_COLOR = "#2c3e50";
    static constexpr const char* PANEL_COLOR = "#e6e6fa";
    static constexpr const char* PRIMARY_TEXT = "#ffffff";
    static constexpr const char* DARK_TEXT = "#000000";
    static constexpr const char* BUTTON_BG = SECONDARY_COLOR;
    static constexpr const char* BUTTON_FG = "blue";

    // Selects the base style, then applies the styles.
    explicit AppTheme(QWidget* root);

    // Sets the application style sheet and the root window's background; idempotent.
    void apply_theme();

    // "windowsvista", "macos" or "Fusion", by the system the program was built for.
    static QString base_style_name();
    static QString style_sheet();

    QWidget* root = nullptr;
    QString style;  // the base style in force

private:
    void select_base_theme();
};

std::unique_ptr<AppTheme> apply_custom_theme(QWidget* root);
