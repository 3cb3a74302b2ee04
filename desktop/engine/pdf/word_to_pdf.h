#pragma once
// Word files (.doc, .docx) to PDF: Word's own automation first, then LibreOffice's headless converter.
// Plain functions over two backends; every failure is logged under the category "word_to_pdf" and
// comes back as an empty result. They run on the caller's thread and wait for the converter.
#include <QString>
#include <QStringList>
#include <chrono>
#include <functional>
#include <optional>

class WordToPdfBackend {
public:
    virtual ~WordToPdfBackend() = default;
    // Converts `source` (absolute) into `output` (absolute); the output path, or nothing (reason logged).
    virtual std::optional<QString> convert(const QString& source, const QString& output) = 0;
};

// Word through its automation interface, which exists only on Windows: here it logs why it cannot run
// and returns at once.
class WordAutomationBackend final : public WordToPdfBackend {
public:
    std::optional<QString> convert(const QString& source, const QString& output) override;
};

// LibreOffice run headless with an argument list (no shell). Each conversion gets a fresh private output
// folder and its own profile, so neither a stale "{stem}.pdf" nor a LibreOffice the user has open can be
// taken for the result, and a conversion that outlives the time limit is killed with its whole process group.
class LibreOfficeBackend final : public WordToPdfBackend {
public:
    struct Options {
        // Where the program is looked for, in order; a bare name is looked up on PATH.
        QStringList places = default_places();
        std::chrono::milliseconds time_limit = std::chrono::seconds(120);
    };
    static QStringList default_places();

    LibreOfficeBackend();
    explicit LibreOfficeBackend(Options options);
    std::optional<QString> convert(const QString& source, const QString& output) override;
    // The first place that holds an executable, or nothing.
    std::optional<QString> find_program() const;

private:
    Options m_options;
};

// The LibreOffice backend the functions below use; nullptr restores the built-in one. Not owned (tests).
void set_libreoffice_backend(WordToPdfBackend* backend);

// Without an output path each function writes beside the source, its extension replaced by ".pdf".
std::optional<QString> convert_word_to_pdf(const QString& source, const std::optional<QString>& output = std::nullopt);
std::optional<QString> convert_docx_with_libreoffice(const QString& source,
                                                     const std::optional<QString>& output = std::nullopt);

// Told once when every way has failed, with the title and text of the box the user is to see.
using ConversionFailedNotice = std::function<void(const QString& title, const QString& text)>;
// Word, then LibreOffice; when both fail, `notice` gets the "Conversion Failed" message.
std::optional<QString> convert_word_to_pdf_with_fallback(const QString& source,
                                                         const std::optional<QString>& output = std::nullopt,
                                                         const ConversionFailedNotice& notice = {});
