#pragma once
// The Scan Documents tab: brings in one page (scanner, image file or phone), shows a preview of at
// most 400 pixels, runs the OCR pre-fill on a background thread per image, and files the page at
// full resolution through its own document store, which it renews each time the tab is shown. All
// members run on the GUI thread; the pre-fill and the scan run on worker threads, hand their results
// back through queued calls and never touch a widget.
#include <QDate>
#include <QHash>
#include <QImage>
#include <QPointer>
#include <QString>
#include <QWidget>
#include "desktop/engine/capture/ocr_prefill.h"
#include <functional>
#include <memory>
#include <optional>

class DocumentDatabase;
class QComboBox;
class QDateEdit;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QScrollArea;
class QSplitter;

// Optional capabilities, probed once (the first ScannerFrame, or probe_capture_capabilities()).
extern bool TESSERACT_AVAILABLE;  // the OCR engine's interface (built in)
extern bool NLP_AVAILABLE;        // the entity library beside the program
extern bool WIA_AVAILABLE;        // scanner access (SANE)
void probe_capture_capabilities();

// Opens the phone upload dialog over `parent` with `on_file` as its callback (called on the GUI thread
// with each received file). MobileUploadDialog unless replaced (tests); an empty opener restores it.
using MobileUploadOpener = std::function<void(QWidget* parent, std::function<void(const QString&)> on_file)>;
void set_mobile_upload_opener(MobileUploadOpener opener);

// What a scan on its worker thread hands back to the GUI thread.
struct ScanOutcome {
    bool cancelled = false;
    QString file;        // the page saved in the temporary folder
    QString error;       // the failure's text; empty when the scan worked or was cancelled
    QString error_type;  // "ScanError" for the scanner's own failures, else "Error"
};

class ScannerFrame final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ScannerFrame)

public:
    explicit ScannerFrame(QWidget* parent);
    ~ScannerFrame() override;

    // Each time the tab is shown: a new store object and its categories; the form stays as it is.
    void refresh_controls();
    // After a restore: a new store object, and the whole form cleared as after a save.
    void refresh_scanner_list();
    void load_categories();
    void load_image(const QString& file_path);
    void handle_mobile_upload(const QString& file_path);

    void scan_document();
    void browse_document();
    void mobile_upload_document();
    void save_document();

    void create_tooltip(QWidget* widget, const QString& text);

    // The pre-fill, run on its own thread by load_image; public so it can be driven directly.
    void _ocr_and_extract_async(const QString& file_path);
    void _apply_summary_text(const QString& summary);
    // Its steps (desktop/ocr_prefill.h and desktop/imaging.h hold them); safe on any thread.
    static QImage _preprocess_image_for_ocr(const QString& file_path);
    static QImage _preprocess_image_for_ocr(const QImage& image);
    static QString _ocr_image(const QString& file_path);
    static QString _ocr_image(const QImage& image);
    static std::optional<ocr::Fields> _extract_fields_with_regex(const QString& text);
    static ocr::Entities _extract_entities_nlp(const QString& text);
    static QString _build_summary(const std::optional<ocr::Fields>& fields, const ocr::Entities& entities);
    static QString _summarize_text(const QString& text, int max_sentences = 3);
    static QString _normalize_amount_string(const QString& amount);
    static std::optional<QDate> _parse_first_valid_date(const QStringList& dates);

    static QString generate_control_number();
    // Why a control number cannot name a file (path separators, "..", control characters); empty when fine.
    static QString control_number_problem(const QString& control_number);

    std::unique_ptr<DocumentDatabase> db;
    QImage current_image;  // the loaded page at full resolution: what Save files
    QHash<QWidget*, QString> tooltips;

    QScrollArea* preview_area = nullptr;  // scrolls the preview when the pane is smaller
    QLabel* preview_label = nullptr;
    QPushButton* scan_button = nullptr;
    QPushButton* browse_button = nullptr;
    QPushButton* mobile_button = nullptr;
    QPushButton* save_button = nullptr;
    QLineEdit* name_entry = nullptr;
    QComboBox* category_combo = nullptr;
    QLineEdit* control_number_entry = nullptr;
    QLineEdit* total_amount_entry = nullptr;
    QLineEdit* vendor_entry = nullptr;
    QDateEdit* date_entry = nullptr;
    QPlainTextEdit* summary_text = nullptr;
    QLineEdit* tags_entry = nullptr;

Q_SIGNALS:
    // After the last hand-off of a pre-fill for `file_path` (also when it found nothing).
    void prefill_finished(const QString& file_path);
    // After a scan's outcome was shown or its page loaded.
    void scan_finished();

private:
    void create_widgets();
    // Every field cleared (tags, total and vendor too), a new control number, no image.
    void save_reset();
    void clear_image();
    void renew_db();
    void show_status(const QString& message);
    void finish_scan(const ScanOutcome& outcome);

    bool m_scanning = false;  // a scan runs on its worker thread; the button is disabled meanwhile
};
