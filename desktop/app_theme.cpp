#include "desktop/app_theme.h"

AppTheme::AppTheme(QWidget*) {}
