#pragma once
// The program's look: a base style chosen by system and the program's colours as one style sheet.
class QWidget;

class AppTheme {
public:
    explicit AppTheme(QWidget* root);
};
