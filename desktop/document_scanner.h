#pragma once
// Placeholder of the Scan Documents tab until its real implementation lands.
#include <QWidget>

class ScannerFrame final : public QWidget {
    Q_OBJECT
public:
    explicit ScannerFrame(QWidget* parent);
    void refresh_controls();
    void refresh_scanner_list();
};
