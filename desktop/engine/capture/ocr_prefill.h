#pragma once
// OCR pre-fill of the capture tab, in two halves: the text work (fields, summary, dates, amounts)
// as plain functions of strings, and the outside engines (the tesseract program, the compromise
// library in a JS engine). Nothing here touches a widget, so all of it may run on any thread.
#include <QDate>
#include <QImage>
#include <QLocale>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>

class QJSEngine;

namespace ocr {

// Values found by the fixed patterns, each list in its pattern's order without repeats.
struct Fields {
    QStringList emails;
    QStringList dates;    // as written on the page
    QStringList totals;   // digits and separators, no currency sign
    QStringList doc_ids;
};

// Named entities in first-occurrence order, without repeats.
struct Entities {
    QStringList organizations;
    QStringList persons;
    QStringList places;
    bool empty() const { return organizations.isEmpty() && persons.isEmpty() && places.isEmpty(); }
};

// None when the extraction itself fails.
std::optional<Fields> extract_fields(const QString& text);
// "Emails: ", "Dates: ", "Totals: ", "IDs: ", "Organizations: ", "Persons: ", "Locations: " lines
// with up to three entries each, for the non-empty lists, joined by "\n".
QString build_summary(const std::optional<Fields>& fields, const Entities& entities);
// Up to `max_sentences` sentences, the ones with the most cues first, joined by blanks.
QString summarize_text(const QString& text, int max_sentences = 3);
// structured + "\n---\n" + synopsis, or whichever is not empty.
QString join_summary(const QString& structured, const QString& synopsis);
// The summary box's new content after a pre-fill appends `summary` to it.
QString append_summary(const QString& existing, const QString& summary);
// "1,234.5" -> "1234.50"; a text that is no number comes back unchanged.
QString normalize_amount_string(const QString& amount);
// The first text that reads as a real calendar date: yyyy-mm-dd; d/m/y or m/d/y ("-" allowed too;
// two-digit years are 2000-2099), whichever reads as a date, and the locale's short-date order when
// both do (12/03/2026 is 12 March in en_GB, December 3 in en_US); "Month d, yyyy" with full or
// abbreviated English month names. Impossible dates are skipped.
std::optional<QDate> parse_first_valid_date(const QStringList& dates, const QLocale& locale = QLocale());
// The vendor: the organisation found earliest in `text`, widened to the capitalised words around it
// on its line ("Supply Co." on the line "Northwind Supply Co." gives "Northwind Supply Co.").
std::optional<QString> vendor_name(const QString& text, const QStringList& organizations);

// What one pre-fill hands to the form, applied in this order.
struct FormUpdate {
    QString summary;                // appended to the summary box when not empty
    std::optional<QDate> date;      // becomes the form's date
    QString total_amount;           // always replaces the field: the first total normalised, or "0.00"
    std::optional<QString> doc_id;  // replaces a control number that is empty or begins with "DOC-"
    std::optional<QString> vendor;  // fills an empty vendor field (vendor_name)
};
FormUpdate form_update(const QString& ocr_text, const Entities& entities);
bool should_replace_control_number(const QString& current);

// ---- The OCR engine (the tesseract program, run with an argument list, image on its input)

// The program set from tesseract_cmd (desktop/tesseract_path.h), else "tesseract" from PATH.
QString tesseract_program();
// Why that program cannot be run (a configured path that is no existing executable file); empty
// when it can be tried. Only ever started directly with an argument list.
QString tesseract_program_problem();

// The engine's trimmed text for the prepared page; empty when the engine is missing or fails.
// The unprepared image is read when preparing fails.
QString ocr_image(const QString& file_path);
QString ocr_image(const QImage& image);
// The engine's trimmed text for image bytes in any format it reads; throws std::runtime_error
// when the program is unusable or cannot be started, fails, or runs longer than `timeout_ms`.
QString run_tesseract(const QByteArray& image_bytes, int timeout_ms = 300000);

// ---- Entities (compromise in a JS engine; optional)

// <program folder>/nlp/node_modules/compromise/builds/compromise.js
QString compromise_script_path();
bool nlp_available();

// One loaded copy of the library. A JS engine belongs to the thread that built it: load and use a
// model on one thread.
class EntityModel {
public:
    // None when the script is missing or does not load.
    static std::unique_ptr<EntityModel> load(const QString& script_path = compromise_script_path());
    ~EntityModel();
    Entities entities(const QString& text);

private:
    EntityModel();
    std::unique_ptr<QJSEngine> m_engine;
};

// The library is loaded once and kept for the program's life, on a thread of its own that owns its
// JS engine and runs every entity step in turn. This starts loading it and returns at once; the
// window calls it at start, off its own thread. Ended when the application object goes.
void warm_entity_model();
// The entity step on that loaded library (started now if it was not), from any thread; it waits for
// the load. Empty on any failure, for an empty text, or without the library.
Entities extract_entities(const QString& text);

// The whole pre-fill of one file on the calling thread, the entity step on the loaded library
// (skipped when `with_entities` is false). None when there is no text.
std::optional<FormUpdate> prefill_file(const QString& file_path, bool with_entities = true);

}  // namespace ocr
