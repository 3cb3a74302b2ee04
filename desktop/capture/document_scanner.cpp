/*
 * Builds the capture tab: an image preview above a scrollable metadata form, fed by a scanner, a
 * file chooser or a phone upload. Each loaded image starts a background pre-fill that reads the
 * page's text and posts field changes back to the GUI thread through post(), which drops them once
 * the tab is gone. A scan runs on a worker thread and hands its outcome to finish_scan the same
 * way. Saving writes the full page as a PNG under images/, named from the control number and date,
 * then adds a database record, and clears the form only when the record was added. The capability
 * flags are set once by probe_capture_capabilities, which the constructor runs before building the
 * widgets that read them.
 */
#include "desktop/capture/document_scanner.h"

#include "desktop/app_shell.h"
#include "desktop/capture/mobile_upload.h"
#include "desktop/documents/document_actions.h"
#include "desktop/engine/tasks/background_threads.h"
#include "desktop/engine/capture/imaging.h"
#include "desktop/engine/capture/ocr_prefill.h"
#include "desktop/engine/capture/scanner_access.h"
#include "ui/free_text_chooser.h"
#include "ui/ui_services.h"
#include "store/document_db.h"
#include "store/paths.h"
#include "store/settings_file.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QDateEdit>
#include <QDateTime>
#include <QEvent>
#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSplitter>
#include <QTabWidget>
#include <QUuid>
#include <QVBoxLayout>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <thread>

// Written only inside probe_capture_capabilities and false until it runs; TESSERACT_AVAILABLE is
// also read by the pre-fill on its background thread.
bool TESSERACT_AVAILABLE = false;
bool NLP_AVAILABLE = false;
bool WIA_AVAILABLE = false;

namespace {

// Lets the probe run once per process, however many frames are built.
std::once_flag g_probe_once;
// The function that opens the phone upload window; set_mobile_upload_opener replaces it, and an
// empty replacement brings this default back.
MobileUploadOpener g_mobile_upload_opener = open_mobile_upload_dialog;

// Used when the database is closed or listing its categories throws, so the combo still has
// entries.
const QStringList kFallbackCategories = {"Invoice", "Receipt", "Contract", "Letter", "Report", "Prescription", "Other"};

void console(const QString& line)
{
    // std::endl flushes after every line.
    std::cout << line.toStdString() << std::endl;
}

// Local time to the second, then the microseconds of that second padded to six digits: a count
// ending in 000042 gives the suffix "000042". Two scans in one second still get different names.
QString local_stamp_with_microseconds()
{
    const auto now = std::chrono::system_clock::now();
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
    const QDateTime local = QDateTime::fromMSecsSinceEpoch(micros / 1000);
    return local.toString(QStringLiteral("yyyyMMdd_HHmmss_")) +
           QStringLiteral("%1").arg(micros % 1000000, 6, 10, QLatin1Char('0'));
}

// Width of `characters` average characters of the widget's font, as the form's sizes are given.
int text_width(const QWidget* widget, int characters)
{
    // The advance of '0' times the count: with an 8-pixel zero, 15 characters ask for 120 pixels.
    return widget->fontMetrics().horizontalAdvance(QLatin1Char('0')) * characters;
}

// A widget that asks for a width of `characters` but may be given less: with minimum widths the
// two columns of the form would run over each other at the window's minimum size.
template <typename Base>
class CharacterWidth final : public Base {
public:
    CharacterWidth(int characters, QWidget* parent) : Base(parent), m_characters(characters) {}
    QSize sizeHint() const override
    {
        QSize hint = Base::sizeHint();
        // Only raises the base hint's width, never lowers it. For example, a line edit whose own
        // hint is 100 pixels asks for 140 with 20 characters of 7 pixels. The minimum size hint is
        // left as it is, so the layout may still shrink the widget.
        hint.setWidth(std::max(hint.width(), text_width(this, m_characters)));
        return hint;
    }

private:
    int m_characters;
};

// Gives the form pane the form's full height while the splitter has room for it beside the image
// pane's minimum; with less (the window's minimum size) the form pane takes what is left and its
// content scrolls. A fixed minimum would make the splitter push the pane past its own bottom edge.
class FormPaneMinimum final : public QObject {
public:
    // Parented to the splitter, so it is deleted along with it, and filters the splitter's own
    // events.
    FormPaneMinimum(QSplitter* panes, QWidget* image_pane, QScrollArea* form_pane)
        : QObject(panes), m_panes(panes), m_image_pane(image_pane), m_form_pane(form_pane)
    {
        panes->installEventFilter(this);
    }
    Q_DISABLE_COPY_MOVE(FormPaneMinimum)

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // For example, a splitter 600 high with a 5-pixel handle and an image pane minimum of 80
        // leaves 515. A form needing 400 gets 400; one needing 700 gets 515 and scrolls. A
        // negative room clamps to 0.
        if (watched == m_panes && event->type() == QEvent::Resize) {
            const int form = m_form_pane->widget()->minimumSizeHint().height();
            const int room = m_panes->height() - m_panes->handleWidth() - m_image_pane->minimumSizeHint().height();
            m_form_pane->setMinimumHeight(std::clamp(room, 0, form));
        }
        // Never consumes the event, so the splitter still lays itself out on the resize.
        return false;
    }

private:
    QSplitter* m_panes;
    QWidget* m_image_pane;
    QScrollArea* m_form_pane;
};

QLabel* form_label(const QString& text, QWidget* parent)
{
    // Labels ask for 15 characters and entries for 20, so the form's two label-and-entry columns
    // line up.
    auto* label = new CharacterWidth<QLabel>(15, parent);
    label->setText(text);
    return label;
}

QLineEdit* form_entry(QWidget* parent)
{
    return new CharacterWidth<QLineEdit>(20, parent);
}

// Queues `step` to the GUI thread from a background thread; `frame` is only dereferenced there, so
// a tab destroyed meanwhile simply receives nothing. Steps run in the order they were posted.
void post(const QPointer<ScannerFrame>& frame, std::function<void(ScannerFrame*)> step)
{
    // Without an application object there is no event loop to queue on, so the step is dropped.
    QCoreApplication* app = QCoreApplication::instance();
    if (!app)
        return;
    // Queued on the application object, so the lambda runs on the thread that owns it, the GUI
    // thread.
    QMetaObject::invokeMethod(
        app,
        [frame, step = std::move(step)] {
            // The QPointer reads null once the frame has been destroyed, and the step is skipped.
            if (frame)
                step(frame.data());
        },
        Qt::QueuedConnection);
}

// The whole pre-fill of one image, on the calling (background) thread; every change to the form is
// posted in the order of the steps.
void run_prefill(QPointer<ScannerFrame> frame, const QString& file_path, bool with_entities)
{
    std::optional<ocr::FormUpdate> update;
    // Without the engine, or when the pre-fill throws anything at all, there is no update, and the
    // form only receives prefill_finished.
    if (TESSERACT_AVAILABLE) {
        try {
            update = ocr::prefill_file(file_path, with_entities);
        } catch (...) {
            update.reset();
        }
    }
    if (update) {
        const ocr::FormUpdate u = *update;
        if (!u.summary.isEmpty())
            post(frame, [summary = u.summary](ScannerFrame* f) { f->_apply_summary_text(summary); });
        if (u.date)
            post(frame, [date = *u.date](ScannerFrame* f) { f->date_entry->setDate(date); });
        // Posted unconditionally, so whatever total the update carries replaces the field's text.
        post(frame, [total = u.total_amount](ScannerFrame* f) { f->total_amount_entry->setText(total); });
        if (u.doc_id)
            post(frame, [id = *u.doc_id](ScannerFrame* f) {
                // Checked against the field's text when the step runs on the GUI thread, not when
                // the pre-fill began, so an edit made meanwhile is taken into account.
                if (ocr::should_replace_control_number(f->control_number_entry->text()))
                    f->control_number_entry->setText(id);
            });
        if (u.vendor)
            post(frame, [vendor = *u.vendor](ScannerFrame* f) {
                // Only a blank vendor field is filled; a vendor already typed is kept.
                if (f->vendor_entry->text().trimmed().isEmpty())
                    f->vendor_entry->setText(vendor);
            });
    }
    // Posted last, even when there was no update, so a listener knows no more changes for this
    // file will arrive.
    post(frame, [file_path](ScannerFrame* f) { Q_EMIT f->prefill_finished(file_path); });
}

// One page through the chosen device, else the first one found; none when the device reports a
// cancelled scan. Throws on failure. Listing devices and scanning take seconds: worker thread only.
std::optional<QImage> acquire_scan()
{
    const QString chosen = scanner::chosen_device();
    // The chosen device is tried first. Only an exception falls through to the first listed
    // device; a cancel from the chosen device is returned at once.
    if (!chosen.isEmpty()) {
        try {
            return scanner::acquire_page(chosen);
        } catch (const std::exception& e) {
            console(QStringLiteral("Method 1 failed: ") + QString::fromUtf8(e.what()));
        }
    }
    try {
        const QStringList devices = scanner::device_names();
        // An empty device list becomes a ScanError, which run_scan later reports as that type.
        if (devices.isEmpty())
            throw scanner::ScanError("No scanner devices found");
        console(QStringLiteral("Found %1 devices, using first one").arg(devices.size()));
        return scanner::acquire_page(devices.first());
    } catch (const std::exception& e) {
        console(QStringLiteral("Method 2 failed: ") + QString::fromUtf8(e.what()));
        // A bare rethrow keeps the exception's own type for run_scan's ScanError check.
        throw;
    }
}

// A scan on the worker thread: the page saved into the temporary folder, a cancel, or a failure.
ScanOutcome run_scan()
{
    ScanOutcome outcome;
    try {
        const std::optional<QImage> page = acquire_scan();
        if (!page) {
            outcome.cancelled = true;
            return outcome;
        }
        // Saved in the private temporary folder under a stamped name, for example
        // scan_<stamp>_000042.bmp.
        const std::filesystem::path file =
            private_temp_folder() / ("scan_" + local_stamp_with_microseconds().toStdString() + ".bmp");
        outcome.file = QString::fromStdString(file.string());
        console(QStringLiteral("Saving scanned image to ") + outcome.file);
        // QImage::save reports failure only through its result, so that result is turned into an
        // exception here.
        if (!page->save(outcome.file, "BMP"))
            throw std::runtime_error("could not save the scanned image to " + file.string());
    } catch (const std::exception& e) {
        // Any failure, including one after the path was set, leaves no file, so finish_scan reads
        // the outcome from error and cancelled.
        outcome.file.clear();
        outcome.error = QString::fromUtf8(e.what());
        // "ScanError" only for scanner::ScanError, including the no-devices case raised above;
        // every other exception gives "Error".
        outcome.error_type = QString::fromLatin1(dynamic_cast<const scanner::ScanError*>(&e) ? "ScanError" : "Error");
    }
    return outcome;
}

}  // namespace

void probe_capture_capabilities()
{
    // Concurrent first callers wait until the lambda has finished, so every caller sees the flags
    // already set.
    std::call_once(g_probe_once, [] {
        // The engine is reached through its program, so its interface is always present; a missing
        // program shows up as an empty text.
        TESSERACT_AVAILABLE = true;
        NLP_AVAILABLE = ocr::nlp_available();
        ocr::warm_entity_model();  // on a thread of its own, ready before the first page is read
        WIA_AVAILABLE = scanner::available();
        // A false WIA_AVAILABLE also disables the scan button in create_widgets and keeps
        // finish_scan from enabling it again.
        if (!WIA_AVAILABLE)
            console(QStringLiteral("WIA initialization error: ") + scanner::init_error());
    });
}

void set_mobile_upload_opener(MobileUploadOpener opener)
{
    // An empty opener restores the default instead of being stored.
    g_mobile_upload_opener = opener ? std::move(opener) : MobileUploadOpener(open_mobile_upload_dialog);
}

ScannerFrame::ScannerFrame(QWidget* parent) : QWidget(parent)
{
    // Must come first: create_widgets reads WIA_AVAILABLE, and load_categories needs the database
    // opened by renew_db.
    probe_capture_capabilities();
    // libvips starts with the first image it works on (imaging starts it itself), not on the way to
    // the window: loading its modules is a good part of the window's start.
    renew_db();
    create_widgets();
    std::error_code error;
    // Relative to the working directory. A failure here is only logged; save_document tries again
    // and reports the error there.
    std::filesystem::create_directories("images", error);
    if (error)
        console(QStringLiteral("Could not create the images folder: ") + QString::fromStdString(error.message()));
}

ScannerFrame::~ScannerFrame() = default;

void ScannerFrame::renew_db()
{
    // The old connection is released before the new one opens. If the open throws, db stays null,
    // which load_categories and save_document check for.
    db.reset();
    try {
        db = std::make_unique<DocumentDatabase>();
    } catch (const std::exception& e) {
        console(QStringLiteral("Error opening the document database: ") + QString::fromUtf8(e.what()));
    }
}

void ScannerFrame::create_widgets()
{
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(10, 10, 10, 10);
    // Image pane on top, form pane below; the pane minimums are managed by FormPaneMinimum.
    auto* panes = new QSplitter(Qt::Vertical, this);
    outer->addWidget(panes);

    auto* image_frame = new QGroupBox(QStringLiteral("Document Image"), panes);
    auto* image_layout = new QVBoxLayout(image_frame);
    image_layout->setContentsMargins(10, 10, 10, 10);
    preview_area = new QScrollArea(image_frame);
    preview_area->setWidgetResizable(true);
    preview_area->setAlignment(Qt::AlignCenter);
    preview_area->setFrameShape(QFrame::NoFrame);
    // The pane may get less than a line of text at the window's minimum size; the form keeps its height.
    preview_area->setMinimumHeight(preview_area->fontMetrics().height());
    preview_label = new QLabel(QStringLiteral("No image selected"));
    preview_label->setObjectName(QStringLiteral("preview_label"));
    preview_label->setAlignment(Qt::AlignCenter);
    preview_area->setWidget(preview_label);
    image_layout->addWidget(preview_area);

    // Has no parent until lower_area->setWidget takes ownership of it below.
    auto* lower = new QWidget;
    auto* lower_layout = new QVBoxLayout(lower);
    lower_layout->setContentsMargins(10, 10, 10, 10);

    auto* buttons = new QHBoxLayout;
    scan_button = new QPushButton(QStringLiteral("Scan Document"), lower);
    browse_button = new QPushButton(QStringLiteral("Browse..."), lower);
    mobile_button = new QPushButton(QStringLiteral("Mobile Upload"), lower);
    buttons->addWidget(scan_button);
    buttons->addWidget(browse_button);
    buttons->addWidget(mobile_button);
    buttons->addStretch(1);
    lower_layout->addLayout(buttons);
    connect(scan_button, &QPushButton::clicked, this, &ScannerFrame::scan_document);
    connect(browse_button, &QPushButton::clicked, this, &ScannerFrame::browse_document);
    connect(mobile_button, &QPushButton::clicked, this, &ScannerFrame::mobile_upload_document);
    create_tooltip(mobile_button, QStringLiteral("Upload images from your phone using QR code"));

    auto* form_row = new QHBoxLayout;
    auto* metadata = new QGroupBox(QStringLiteral("Document Metadata"), lower);
    auto* metadata_layout = new QVBoxLayout(metadata);
    metadata_layout->setContentsMargins(10, 10, 10, 10);
    auto* grid = new QGridLayout;
    grid->setVerticalSpacing(5);
    grid->setHorizontalSpacing(5);

    name_entry = form_entry(metadata);
    category_combo = new CharacterWidth<QComboBox>(18, metadata);
    // Lets a category be typed as well as picked, so a name outside the list can be filed.
    make_free_text_chooser(category_combo);
    // Long category names must not widen the form beyond the window's minimum width.
    category_combo->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    // With AdjustToMinimumContentsLengthWithIcon the combo asks for about six characters, whatever
    // the longest category name is.
    category_combo->setMinimumContentsLength(6);
    control_number_entry = form_entry(metadata);
    total_amount_entry = form_entry(metadata);
    vendor_entry = form_entry(metadata);
    date_entry = new CharacterWidth<QDateEdit>(18, metadata);
    date_entry->setDate(QDate::currentDate());
    date_entry->setDisplayFormat(QStringLiteral("yyyy-MM-dd"));
    date_entry->setCalendarPopup(true);
    date_entry->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    date_entry->setStyleSheet(
        QStringLiteral("QDateEdit { background-color: darkblue; color: white; border: 2px solid darkblue; }"));

    grid->addWidget(form_label(QStringLiteral("Document Name:"), metadata), 0, 0);
    grid->addWidget(name_entry, 0, 1);
    grid->addWidget(form_label(QStringLiteral("Category:"), metadata), 1, 0);
    grid->addWidget(category_combo, 1, 1);
    grid->addWidget(form_label(QStringLiteral("Control Number:"), metadata), 0, 2);
    grid->addWidget(control_number_entry, 0, 3);
    grid->addWidget(form_label(QStringLiteral("Total Amount:"), metadata), 1, 2);
    grid->addWidget(total_amount_entry, 1, 3);
    grid->addWidget(form_label(QStringLiteral("Vendor:"), metadata), 2, 2);
    grid->addWidget(vendor_entry, 2, 3);
    grid->addWidget(form_label(QStringLiteral("Date:"), metadata), 3, 2);
    grid->addWidget(date_entry, 3, 3);
    // The category and date rows keep 10 pixels where the others keep 5.
    grid->setRowMinimumHeight(1, category_combo->sizeHint().height() + 10);
    grid->setRowMinimumHeight(3, date_entry->sizeHint().height() + 10);
    metadata_layout->addLayout(grid);

    auto* summary_label = new QLabel(QStringLiteral("Summary:"), metadata);
    summary_label->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    metadata_layout->addWidget(summary_label);
    summary_text = new CharacterWidth<QPlainTextEdit>(40, metadata);
    // Four text lines plus the frame and the document margin on both sides, unless the widget's
    // minimum is larger. For example, 16-pixel line spacing, a 1-pixel frame and a 4-pixel margin
    // give 64 + 10 = 74.
    summary_text->setFixedHeight(std::max(summary_text->minimumSizeHint().height(),
                                          summary_text->fontMetrics().lineSpacing() * 4 +
                                              2 * (summary_text->frameWidth() +
                                                   static_cast<int>(summary_text->document()->documentMargin()))));
    metadata_layout->addWidget(summary_text);

    auto* tags_row = new QHBoxLayout;
    tags_row->addWidget(new QLabel(QStringLiteral("Tags (comma-separated):"), metadata));
    tags_entry = new QLineEdit(metadata);
    tags_row->addWidget(tags_entry, 1);
    metadata_layout->addLayout(tags_row);
    metadata_layout->addStretch(1);

    form_row->addWidget(metadata, 1);
    save_button = new CharacterWidth<QPushButton>(10, lower);
    save_button->setText(QStringLiteral("Save\nDocument"));
    // Stays disabled until load_image shows a page; clear_image disables it again.
    save_button->setEnabled(false);
    connect(save_button, &QPushButton::clicked, this, &ScannerFrame::save_document);
    form_row->addWidget(save_button, 0, Qt::AlignTop);
    lower_layout->addLayout(form_row, 1);

    // The form scrolls rather than squeezing its fields when the window is too small to hold it (at
    // the window's minimum size it lacks a few pixels).
    auto* lower_area = new QScrollArea(panes);
    lower_area->setWidgetResizable(true);
    lower_area->setFrameShape(QFrame::NoFrame);
    lower_area->setWidget(lower);
    // Parented to the splitter, which owns it from here on; nothing else keeps the pointer.
    new FormPaneMinimum(panes, image_frame, lower_area);

    panes->addWidget(image_frame);
    panes->addWidget(lower_area);
    // A pane dragged or squeezed below its minimum would clip the fields instead of shrinking.
    panes->setChildrenCollapsible(false);
    panes->setStretchFactor(0, 5);
    panes->setStretchFactor(1, 4);
    // The first layout shares the height 5 to 4 as well; the stretch factors alone only share what is
    // left over beyond each pane's size hint.
    panes->setSizes({5000, 4000});

    // Each capture starts with a fresh random control number, which the pre-fill may replace with
    // one read from the page.
    control_number_entry->setText(generate_control_number());
    load_categories();

    // Only informs the user; browsing and phone upload stay available.
    if (!WIA_AVAILABLE) {
        scan_button->setEnabled(false);
        ui().information(this, QStringLiteral("Scanner Support"),
                         QStringLiteral("Windows Image Acquisition (WIA) is not available. Scanner button has been "
                                        "disabled. You can still browse for images."));
        create_tooltip(scan_button, QStringLiteral("WIA scanner support not available"));
    }
}

QString ScannerFrame::generate_control_number()
{
    // "DOC-" plus the first eight hex digits of a random UUID, for example DOC-3f2a9c1b.
    return QStringLiteral("DOC-") + QUuid::createUuid().toString(QUuid::WithoutBraces).left(8);
}

QString ScannerFrame::control_number_problem(const QString& control_number)
{
    // "A.1" passes, while "A..1", "A/1" and "A\1" are refused. An empty number passes this check;
    // save_document rejects it before calling here.
    bool bad = control_number.contains(QLatin1Char('/')) || control_number.contains(QLatin1Char('\\')) ||
               control_number.contains(QStringLiteral(".."));
    for (const QChar c : control_number)
        bad = bad || c.category() == QChar::Other_Control;
    if (!bad)
        return {};
    return QStringLiteral("The control number must not contain \"/\", \"\\\", \"..\" or control characters, "
                          "because it becomes part of the file name.");
}

void ScannerFrame::create_tooltip(QWidget* widget, const QString& text)
{
    // The text is also kept in tooltips. Setting the style sheet replaces whatever style sheet the
    // widget had before.
    tooltips.insert(widget, text);
    widget->setToolTip(text);
    widget->setStyleSheet(QStringLiteral(
        "QToolTip { background-color: #ffffe0; color: black; border: 1px solid black; padding: 2px; }"));
}

void ScannerFrame::load_categories()
{
    QStringList names;
    try {
        if (!db)
            throw std::runtime_error("the document database is not open");
        names = document_actions::category_names(*db);
    } catch (const std::exception& e) {
        console(QStringLiteral("Error loading categories: ") + QString::fromUtf8(e.what()));
        names = kFallbackCategories;
    }
    // Clearing drops the current selection; refresh_controls puts the previous category text back
    // afterwards.
    category_combo->clear();
    category_combo->addItems(names);
    // Selects the first entry; with an empty list the combo stays without a current item.
    if (!names.isEmpty())
        category_combo->setCurrentIndex(0);
}

void ScannerFrame::clear_image()
{
    // Also disables Save, so the isNull check in save_document is reached only through a direct
    // call.
    current_image = QImage();
    preview_label->setPixmap(QPixmap());
    preview_label->setText(QStringLiteral("No image selected"));
    save_button->setEnabled(false);
}

void ScannerFrame::save_reset()
{
    name_entry->clear();
    // A fresh control number, so the next page is never filed under the one just used.
    control_number_entry->setText(generate_control_number());
    if (category_combo->count() > 0)
        category_combo->setCurrentIndex(0);
    date_entry->setDate(QDate::currentDate());
    summary_text->clear();
    tags_entry->clear();
    total_amount_entry->clear();
    vendor_entry->clear();
    clear_image();
}

void ScannerFrame::refresh_controls()
{
    // A switch back to the tab keeps an unsaved capture whole: dropping part of the form would file
    // what is left of it with the next page. Only the store and its categories are read afresh.
    const QString category = category_combo->currentText();
    // The form's other fields are left untouched here, so an unsaved capture survives the switch
    // back to the tab.
    renew_db();
    load_categories();
    category_combo->setCurrentText(category);
}

void ScannerFrame::refresh_scanner_list()
{
    // After a restore nothing typed before it belongs to the restored documents.
    renew_db();
    load_categories();
    save_reset();
}

void ScannerFrame::load_image(const QString& file_path)
{
    try {
        imaging::LoadedPage page = imaging::load_page(file_path);
        // A failure anywhere here shows an error box and leaves the previous image, preview and
        // form as they were.
        if (page.image.isNull() || page.preview.isNull())
            throw std::runtime_error("the image is empty");
        const QPixmap pixmap = QPixmap::fromImage(page.preview);
        if (pixmap.isNull())
            throw std::runtime_error("the image cannot be shown");
        // The full page is kept for save_document; only the preview is shown on screen.
        current_image = std::move(page.image);
        preview_label->setText(QString());
        preview_label->setPixmap(pixmap);
        save_button->setEnabled(true);
        // NLP_AVAILABLE is copied into the task, so the background thread does not read the flag
        // itself.
        start_background_thread([frame = QPointer<ScannerFrame>(this), file_path, nlp = NLP_AVAILABLE] {
            run_prefill(frame, file_path, nlp);
        });
    } catch (const std::exception& e) {
        ui().error(this, QStringLiteral("Error"), QStringLiteral("Failed to load image: ") + QString::fromUtf8(e.what()));
    }
}

void ScannerFrame::_ocr_and_extract_async(const QString& file_path)
{
    // Runs the whole pre-fill on the calling thread, but its changes are still posted, so they
    // reach the form only when the event loop next runs.
    run_prefill(QPointer<ScannerFrame>(this), file_path, NLP_AVAILABLE);
}

void ScannerFrame::_apply_summary_text(const QString& summary)
{
    // The new summary is added to the box's current text by ocr::append_summary, so anything
    // already typed there stays.
    summary_text->setPlainText(ocr::append_summary(summary_text->toPlainText(), summary));
}

QImage ScannerFrame::_preprocess_image_for_ocr(const QString& file_path)
{
    try {
        // If preprocessing throws, the image is loaded without it; an exception from that load is
        // not caught here.
        return imaging::preprocess_for_ocr(file_path);
    } catch (const std::exception&) {
        return imaging::load_image(file_path);
    }
}

QImage ScannerFrame::_preprocess_image_for_ocr(const QImage& image)
{
    try {
        return imaging::preprocess_for_ocr(image);
    } catch (const std::exception&) {
        return image;
    }
}

QString ScannerFrame::_ocr_image(const QString& file_path)
{
    // Without the engine the text is empty and no OCR is run.
    return TESSERACT_AVAILABLE ? ocr::ocr_image(file_path) : QString();
}

QString ScannerFrame::_ocr_image(const QImage& image)
{
    return TESSERACT_AVAILABLE ? ocr::ocr_image(image) : QString();
}

std::optional<ocr::Fields> ScannerFrame::_extract_fields_with_regex(const QString& text)
{
    return ocr::extract_fields(text);
}

ocr::Entities ScannerFrame::_extract_entities_nlp(const QString& text)
{
    // Without NLP the result is an empty set of entities.
    return NLP_AVAILABLE ? ocr::extract_entities(text) : ocr::Entities{};
}

QString ScannerFrame::_build_summary(const std::optional<ocr::Fields>& fields, const ocr::Entities& entities)
{
    return ocr::build_summary(fields, entities);
}

QString ScannerFrame::_summarize_text(const QString& text, int max_sentences)
{
    return ocr::summarize_text(text, max_sentences);
}

QString ScannerFrame::_normalize_amount_string(const QString& amount)
{
    return ocr::normalize_amount_string(amount);
}

std::optional<QDate> ScannerFrame::_parse_first_valid_date(const QStringList& dates)
{
    return ocr::parse_first_valid_date(dates);
}

void ScannerFrame::show_status(const QString& message)
{
    // Status text is shown only when an AppShell is found through find_app_shell; otherwise it is
    // dropped.
    if (AppShell* shell = find_app_shell(this))
        shell->show_status(message);
}

void ScannerFrame::handle_mobile_upload(const QString& file_path)
{
    // A missing or empty path is ignored without any message.
    if (file_path.isEmpty() || !QFileInfo::exists(file_path))
        return;
    load_image(file_path);
    show_status(QStringLiteral("Received mobile upload: ") + QFileInfo(file_path).fileName());
    QWidget* notebook = this;
    // Walks up to the nearest QTabWidget ancestor and focuses it; without one, the frame itself
    // takes focus.
    for (QWidget* w = parentWidget(); w; w = w->parentWidget()) {
        if (qobject_cast<QTabWidget*>(w)) {
            notebook = w;
            break;
        }
    }
    notebook->window()->raise();
    notebook->window()->activateWindow();
    notebook->setFocus(Qt::OtherFocusReason);
}

void ScannerFrame::mobile_upload_document()
{
    try {
        // An empty opener is reported in an error box instead of being called.
        if (!g_mobile_upload_opener)
            throw std::runtime_error("phone upload is not available in this build");
        QWidget* notebook = parentWidget() ? parentWidget() : this;
        // The callback may run after the tab is gone; the QPointer turns a late upload into
        // nothing.
        g_mobile_upload_opener(notebook, [self = QPointer<ScannerFrame>(this)](const QString& path) {
            if (self)
                self->handle_mobile_upload(path);
        });
    } catch (const std::exception& e) {
        ui().error(this, QStringLiteral("Error"),
                   QStringLiteral("Failed to start mobile upload: ") + QString::fromUtf8(e.what()));
    }
}

void ScannerFrame::browse_document()
{
    const QString file = ui().open_file(this, QStringLiteral("Select Document Image"),
                                        QStringLiteral("Image files (*.jpg *.jpeg *.png *.gif *.bmp)"));
    if (!file.isEmpty())
        load_image(file);
}

void ScannerFrame::scan_document()
{
    // Further clicks during a scan do nothing; the button is disabled too, but direct calls could
    // still arrive.
    if (m_scanning)
        return;
    m_scanning = true;
    scan_button->setEnabled(false);
    scan_button->setText(QStringLiteral("Looking for a scanner..."));
    show_status(QStringLiteral("Looking for a scanner..."));
    console(QStringLiteral("Opening scanner dialog..."));
    // The worker holds only a QPointer. If the tab is destroyed during the scan, finish_scan is
    // never called.
    start_background_thread([frame = QPointer<ScannerFrame>(this)] {
        ScanOutcome outcome = run_scan();
        post(frame, [outcome = std::move(outcome)](ScannerFrame* f) { f->finish_scan(outcome); });
    });
}

void ScannerFrame::finish_scan(const ScanOutcome& outcome)
{
    m_scanning = false;
    scan_button->setText(QStringLiteral("Scan Document"));
    // The button is re-enabled only where scanning is supported at all.
    scan_button->setEnabled(WIA_AVAILABLE);
    show_status(QString());
    if (outcome.cancelled) {
        ui().information(this, QStringLiteral("Scan Cancelled"), QStringLiteral("Scanning was cancelled."));
    } else if (!outcome.error.isEmpty()) {
        console(QStringLiteral("Error while scanning: ") + outcome.error);
        console(QStringLiteral("Error type: ") + outcome.error_type);
        console(QStringLiteral("Error details: ") + outcome.error);
        ui().error(this, QStringLiteral("Scanning Error"), QStringLiteral("Error while scanning: ") + outcome.error);
        // After a failed scan the file chooser opens, so a page can still be picked from disk.
        browse_document();
    } else {
        console(QStringLiteral("Loading scanned image..."));
        load_image(outcome.file);
        // A name already typed is kept; only an empty name is filled with the scan time.
        if (name_entry->text().isEmpty())
            name_entry->setText(QStringLiteral("Scanned Document ") +
                                QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm")));
    }
    // Emitted for every outcome: cancel, error or loaded page.
    Q_EMIT scan_finished();
}

void ScannerFrame::save_document()
{
    if (current_image.isNull()) {
        ui().warning(this, QStringLiteral("Warning"), QStringLiteral("Please scan or select an image first."));
        return;
    }
    const QString name = name_entry->text().trimmed();
    const QString category = category_combo->currentText();
    const QString control_number = control_number_entry->text().trimmed();
    QString total_amount = total_amount_entry->text().trimmed();
    // An empty total is filed as "0.00".
    if (total_amount.isEmpty())
        total_amount = QStringLiteral("0.00");
    const QString vendor = vendor_entry->text().trimmed();
    // Formatted as yyyy-MM-dd, which also goes into the file name below.
    const QString date = date_entry->date().toString(QStringLiteral("yyyy-MM-dd"));
    const QString summary = summary_text->toPlainText().trimmed();
    const QString tags = tags_entry->text().trimmed();

    // Both are trimmed before this check, so a name made only of spaces counts as empty.
    if (name.isEmpty() || control_number.isEmpty()) {
        ui().warning(this, QStringLiteral("Warning"), QStringLiteral("Please provide a document name and control number."));
        return;
    }
    // Checked before anything is written, since the control number becomes part of the file path.
    if (const QString problem = control_number_problem(control_number); !problem.isEmpty()) {
        ui().warning(this, QStringLiteral("Warning"), problem);
        return;
    }

    try {
        // Unlike the constructor, a failure to create the folder throws here and is reported in
        // the error box.
        std::filesystem::create_directories("images");
        // For example, images/DOC-3f2a9c1b_<yyyy-MM-dd>.png; the same control number and date
        // always give the same path.
        const std::string file_path = "images/" + control_number.toStdString() + "_" + date.toStdString() + ".png";
        // The page itself, not its preview: filing the 400-pixel copy would lose the small print.
        const QByteArray png = imaging::png_bytes(current_image);
        // The image is written before the record is added, so it is already on disk when
        // add_document runs.
        write_file_atomically(file_path, png.toStdString());

        if (!db)
            throw std::runtime_error("the document database is not open");
        NewDocumentOptions options;
        options.summary = summary.toStdString();
        options.tags = tags.toStdString();
        options.total_amount = total_amount.toStdString();
        options.vendor = vendor.toStdString();
        const AddResult added = db->add_document(new_document(name.toStdString(), control_number.toStdString(),
                                                              category.toStdString(), date.toStdString(), file_path,
                                                              options));
        // A refused record shows its reason and keeps the form, so the fields can be corrected and
        // saved again.
        if (!added.id) {
            ui().error(this, QStringLiteral("Error"),
                       QStringLiteral("The document was not saved: ") + QString::fromStdString(added.reason));
            return;
        }
        // The form is cleared only after a successful add, and that clearing also disables Save.
        save_reset();
        ui().information(this, QStringLiteral("Success"), QStringLiteral("Document saved successfully!"));
    } catch (const std::exception& e) {
        ui().error(this, QStringLiteral("Error"), QStringLiteral("Failed to save document: ") + QString::fromUtf8(e.what()));
    }
}
