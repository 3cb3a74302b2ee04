/*
 * Turns a scanned page into suggested form values. read_page starts the OCR engine as a child
 * process, prepares the page (a 1-bit PBM, or the plain image if preparing fails), pipes it in and
 * reads the text back. form_update then fills a FormUpdate from that text: regular expressions
 * find e-mails, dates, totals and document ids, a cue-word scorer picks summary sentences, and
 * vendor_name builds the vendor from organization names. Those names come from the compromise
 * script, run in a QJSEngine owned by one EntityService thread. That thread loads the script once,
 * runs queued requests in order, and is stopped through a Qt post routine before the application
 * object goes.
 */
#include "desktop/engine/capture/ocr_prefill.h"

#include "desktop/engine/capture/imaging.h"
#include "desktop/engine/capture/tesseract_path.h"
#include "store/paths.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QJSEngine>
#include <QJSValue>
#include <QLocale>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <algorithm>
#include <array>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <future>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace ocr {
namespace {

// Unicode word ends and white space, as the patterns are written for; digits stay ASCII ([0-9]).
constexpr auto kUnicode = QRegularExpression::UseUnicodePropertiesOption;
// Used where labels, month names or identifiers may be in any letter case; digit-only patterns get
// it too, where it changes nothing.
constexpr auto kAnyCase = QRegularExpression::UseUnicodePropertiesOption | QRegularExpression::CaseInsensitiveOption;

// Patterns are built per call: a QRegularExpression shared between threads compiles lazily.
void collect(const QRegularExpression& pattern, const QString& text, int group, QStringList& into)
{
    auto it = pattern.globalMatch(text);
    while (it.hasNext()) {
        const QString found = it.next().captured(group);
        if (!into.contains(found))
            into.append(found);
    }
}

// Despite its name, it also strips leading quotes and brackets; a final "." goes too, so "Acme
// Corporation." becomes "Acme Corporation". thread_local because the entity thread uses it.
const QRegularExpression& trailing_punctuation()
{
    thread_local const QRegularExpression pattern(QStringLiteral(R"([\s.,;:!?"')\]]+$|^[\s"'(\[]+)"), kUnicode);
    return pattern;
}

// At most three entries; a shorter list is joined whole.
QString join_first_three(const QStringList& list)
{
    return list.mid(0, 3).join(QStringLiteral(", "));
}

// A label counts when no letter follows it ("INV12345" still gives "12345", "Received" gives
// nothing), so the longer labels need no special order. "Number", "No." or "#" after a label belong
// to it. The identifier must hold a digit before its first blank: a heading "INVOICE" over
// "Invoice #: 10482" would otherwise give the word "Invoice", which then replaces the generated
// control number and blocks the next invoice of the same layout.
QRegularExpression doc_id_pattern()
{
    // Group 1 is the identifier. The first lookahead needs a digit before the first blank, and the
    // second needs at least four letters or digits, so "Invoice #: 10482" gives "10482" and "PO
    // 12" gives nothing. The last negative lookahead refuses a match that stops halfway through a
    // dash- or slash-joined id.
    return QRegularExpression(
        QStringLiteral(R"(\b(?:INVOICE|INV|RECEIPT|REC|ORDER|ID|PO)(?![A-Za-z])[\-#:\s]*)"
                       R"((?:(?:NUMBER|NUM|NO|NR)(?![A-Za-z])\.?[\-#:\s]*)?)"
                       R"((?=(?:[A-Za-z]+[\-/])*[A-Za-z]*[0-9]))"
                       R"((?=(?:[A-Za-z0-9][\-/]?){4}))"
                       R"(([A-Za-z0-9]+(?:[\-/][A-Za-z0-9]+)*)\b(?![\-/][A-Za-z0-9]))"),
        kAnyCase);
}

// Whether the locale writes the day before the month in its short dates ("dd/MM/yyyy").
bool day_before_month(const QLocale& locale)
{
    // Compares where 'd' and 'M' first occur: "dd/MM/yyyy" gives true, "M/d/yy" false, and a
    // format lacking either gives false (month first).
    const QString format = locale.dateFormat(QLocale::ShortFormat);
    const qsizetype day = format.indexOf(QLatin1Char('d'));
    const qsizetype month = format.indexOf(QLatin1Char('M'));
    return day >= 0 && month >= 0 && day < month;
}

// Two digits go to this century ("24" → 2024, "99" → 2099). The patterns allow only 2 to 4 digits,
// so 0 means three digits, and read_date then gives no date.
int parse_year(const QString& digits)
{
    if (digits.size() == 2)
        return 2000 + digits.toInt();
    if (digits.size() == 4)
        return digits.toInt();
    return 0;  // three digits: no plausible year
}

// Case-insensitive match on the full name or its first three letters: "Jun" → 6, "Sept" → 9,
// "Junee" → 0.
int month_from_name(const QString& word)
{
    static const std::array<const char*, 12> names = {"january", "february", "march",     "april",   "may",      "june",
                                                      "july",    "august",   "september", "october", "november", "december"};
    const QString lower = word.toLower();
    for (int i = 0; i < 12; ++i) {
        const QString full = QString::fromLatin1(names[static_cast<size_t>(i)]);
        if (lower == full || lower == full.left(3))
            return i + 1;
    }
    return lower == QLatin1String("sept") ? 9 : 0;
}

// The trimmed text as a whole must have one of three shapes, tried in order: ISO, numeric with '/'
// or '-', then "Month day, year". Any result that is not a valid QDate gives none.
std::optional<QDate> read_date(const QString& text, const QLocale& locale)
{
    // One compiled copy per thread, for the reason given above collect.
    static thread_local const QRegularExpression iso(QStringLiteral(R"(^([0-9]{4})-([0-9]{2})-([0-9]{2})$)"));
    static thread_local const QRegularExpression numeric(
        QStringLiteral(R"(^([0-9]{1,2})[/-]([0-9]{1,2})[/-]([0-9]{2,4})$)"));
    static thread_local const QRegularExpression named(QStringLiteral(R"(^([A-Za-z]+)\s+([0-9]{1,2}),\s*([0-9]{2,4})$)"),
                                                       kUnicode);
    const QString t = text.trimmed();
    QDate date;
    if (const auto m = iso.match(t); m.hasMatch()) {
        date = QDate(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt());
    } else if (const auto n = numeric.match(t); n.hasMatch()) {
        const int first = n.captured(1).toInt();
        const int second = n.captured(2).toInt();
        const int year = parse_year(n.captured(3));
        if (year > 0) {
            // "03/04/2024" is valid both ways, so the locale decides. In "13/04/2024" only the
            // day-first reading is valid, giving 13 April. When neither is valid, the invalid
            // day_first is kept and no date results.
            const QDate month_first(year, first, second);
            const QDate day_first(year, second, first);
            if (month_first.isValid() && day_first.isValid())
                date = day_before_month(locale) ? day_first : month_first;
            else
                date = month_first.isValid() ? month_first : day_first;
        }
    } else if (const auto w = named.match(t); w.hasMatch()) {
        const int month = month_from_name(w.captured(1));
        const int year = parse_year(w.captured(3));
        // An impossible day ("February 30, 2024") builds an invalid QDate and so gives none.
        if (month > 0 && year > 0)
            date = QDate(year, month, w.captured(2).toInt());
    }
    if (date.isValid())
        return date;
    return std::nullopt;
}

}  // namespace

// Dates are collected in three passes, so every ISO date comes before every numeric date, which
// come before named ones, whatever their place in the text. Any exception gives no fields at all.
std::optional<Fields> extract_fields(const QString& text)
{
    try {
        Fields fields;
        collect(QRegularExpression(QStringLiteral(R"([A-Za-z0-9._%+\-]+@[A-Za-z0-9.\-]+\.[A-Za-z]{2,})"), kUnicode),
                text, 0, fields.emails);

        collect(QRegularExpression(QStringLiteral(R"(\b[0-9]{4}-[0-9]{2}-[0-9]{2}\b)"), kAnyCase), text, 0,
                fields.dates);
        collect(QRegularExpression(QStringLiteral(R"(\b[0-9]{1,2}[/\-][0-9]{1,2}[/\-][0-9]{2,4}\b)"), kAnyCase), text,
                0, fields.dates);
        // With kAnyCase the [a-z]* tail takes any letters, so "MARCH 5, 2024" and "Sept 5, 24"
        // match whole.
        collect(QRegularExpression(
                    QStringLiteral(
                        R"(\b(?:Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Sept|Oct|Nov|Dec)[a-z]*\s+[0-9]{1,2},\s*[0-9]{2,4}\b)"),
                    kAnyCase),
                text, 0, fields.dates);

        // Captures only the number. The thousands separator may be a comma or a blank, so "Total:
        // $1,234.56" gives "1,234.56" and "Due 12 345" gives "12 345".
        collect(QRegularExpression(
                    QStringLiteral(
                        R"(\b(?:total|amount|balance|due)\s*[:\-]?\s*\$?\s*([0-9]{1,3}(?:[,\s][0-9]{3})*(?:\.[0-9]{2})?|[0-9]+\.[0-9]{2})\b)"),
                    kAnyCase),
                text, 1, fields.totals);
        // No digit may follow: "$1234.56" would otherwise give "123" through the grouped form.
        collect(QRegularExpression(
                    QStringLiteral(R"(\$\s*([0-9]{1,3}(?:,[0-9]{3})*(?:\.[0-9]{2})?(?![0-9])|[0-9]+\.[0-9]{2}(?![0-9])))"),
                    kUnicode),
                text, 1, fields.totals);

        // Duplicates are dropped, so an amount found by both patterns stays at its labelled
        // position, ahead of the bare dollar amounts.
        collect(doc_id_pattern(), text, 1, fields.doc_ids);
        return fields;
    } catch (...) {
        return std::nullopt;
    }
}

// One line per non-empty list, in a fixed order, each with at most three items. Without fields,
// only the entity lines appear; with nothing found, the result is empty.
QString build_summary(const std::optional<Fields>& fields, const Entities& entities)
{
    QStringList lines;
    const auto add = [&lines](const char* label, const QStringList& list) {
        if (!list.isEmpty())
            lines.append(QString::fromLatin1(label) + join_first_three(list));
    };
    if (fields) {
        add("Emails: ", fields->emails);
        add("Dates: ", fields->dates);
        add("Totals: ", fields->totals);
        add("IDs: ", fields->doc_ids);
    }
    add("Organizations: ", entities.organizations);
    add("Persons: ", entities.persons);
    add("Locations: ", entities.places);
    return lines.join(QLatin1Char('\n'));
}

// Sentences break only at ". ", "! " or "? ". Each scores one point per cue word, one for '@' and
// one for a dollar, euro or pound sign. Up to max_sentences scoring sentences are taken best
// first, so the output follows score, not text order.
QString summarize_text(const QString& text, int max_sentences)
{
    try {
        // White space collapses to single blanks, so line breaks neither end sentences nor stop a
        // break from being seen.
        const QString flat = text.simplified();
        QStringList sentences;
        qsizetype start = 0;
        for (qsizetype i = 1; i < flat.size(); ++i) {
            const QChar before = flat.at(i - 1);
            if (flat.at(i) == QLatin1Char(' ') &&
                (before == QLatin1Char('.') || before == QLatin1Char('!') || before == QLatin1Char('?'))) {
                sentences.append(flat.mid(start, i - start));
                start = i + 1;
            }
        }
        // The tail is always added, so empty text gives one empty sentence and an empty result.
        sentences.append(flat.mid(start));

        static const std::array<const char*, 10> words = {"total", "amount", "due",   "balance", "date",
                                                          "invoice", "receipt", "order", "po",      "email"};
        std::vector<QRegularExpression> cues;
        // Matched against the lowercased sentence with word boundaries, so "po" counts in "PO 77"
        // but not in "port".
        for (const char* word : words)
            cues.emplace_back(QStringLiteral("\\b") + QString::fromLatin1(word) + QStringLiteral("\\b"), kUnicode);
        const auto score = [&cues](const QString& sentence) {
            const QString lower = sentence.toLower();
            int s = 0;
            for (const auto& cue : cues)
                s += cue.match(lower).hasMatch() ? 1 : 0;
            if (lower.contains(QLatin1Char('@')))
                ++s;
            if (lower.contains(QLatin1Char('$')) || lower.contains(QChar(0x20AC)) || lower.contains(QChar(0x00A3)))
                ++s;
            return s;
        };

        std::vector<std::pair<int, qsizetype>> ranked;
        for (qsizetype i = 0; i < sentences.size(); ++i)
            ranked.emplace_back(score(sentences.at(i)), i);
        // Stable, so equal scores keep text order.
        std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first > b.first; });

        QStringList chosen;
        // Scores [0, 2, 1, 2] with max_sentences 2 choose sentences 1 and 3. Zero scores come last
        // and are skipped.
        for (const auto& [s, index] : ranked) {
            if (chosen.size() >= max_sentences)
                break;
            if (s > 0)
                chosen.append(sentences.at(index));
        }
        // No sentence scored, so the opening sentences are used as they are.
        if (chosen.isEmpty())
            chosen = sentences.mid(0, max_sentences);
        return chosen.join(QLatin1Char(' '));
    } catch (...) {
        return {};
    }
}

QString join_summary(const QString& structured, const QString& synopsis)
{
    if (!structured.isEmpty() && !synopsis.isEmpty())
        return structured + QStringLiteral("\n---\n") + synopsis;
    return structured.isEmpty() ? synopsis : structured;
}

// The existing text is trimmed first; when nothing is left, the summary stands alone with no
// separator.
QString append_summary(const QString& existing, const QString& summary)
{
    const QString current = existing.trimmed();
    if (current.isEmpty())
        return summary;
    return current + QStringLiteral("\n---\n") + summary;
}

// Commas, currency signs and blanks are removed, and a plain decimal is then written with two
// places: "$ 1,234.5" → "1234.50", "12 345" → "12345.00". Text that is not such a number, or
// overflows to infinity ("1e400"), is returned unchanged.
QString normalize_amount_string(const QString& amount)
{
    QString digits;
    for (const QChar c : amount.trimmed()) {
        if (c == QLatin1Char(',') || c == QLatin1Char('$') || c == QChar(0x20AC) || c == QChar(0x00A3) || c.isSpace())
            continue;
        digits.append(c);
    }
    static thread_local const QRegularExpression number(
        QStringLiteral(R"(^[+-]?(?:[0-9]+\.?[0-9]*|\.[0-9]+)(?:[eE][+-]?[0-9]+)?$)"));
    if (!number.match(digits).hasMatch())
        return amount;
    bool ok = false;
    const double value = digits.toDouble(&ok);
    if (!ok || !std::isfinite(value))
        return amount;
    return QString::number(value, 'f', 2);
}

// The first entry read_date accepts; with extract_fields' order, ISO dates are tried first.
std::optional<QDate> parse_first_valid_date(const QStringList& dates, const QLocale& locale)
{
    for (const QString& text : dates) {
        if (auto date = read_date(text, locale))
            return date;
    }
    return std::nullopt;
}

namespace {

// Offsets into the whole text; end is exclusive.
struct Token {
    qsizetype start;
    qsizetype end;
    QString text;
};

// Splits the range [line_start, line_end) at white space.
QList<Token> tokens_of_line(const QString& text, qsizetype line_start, qsizetype line_end)
{
    QList<Token> tokens;
    qsizetype i = line_start;
    while (i < line_end) {
        while (i < line_end && text.at(i).isSpace())
            ++i;
        const qsizetype start = i;
        while (i < line_end && !text.at(i).isSpace())
            ++i;
        if (i > start)
            tokens.append({start, i, text.mid(start, i - start)});
    }
    return tokens;
}

// The first letter decides, unless a digit comes first: "(Acme" is true, "3M" and "&" are false.
bool capitalised(const QString& token)
{
    for (const QChar c : token) {
        if (c.isLetter())
            return c.isUpper();
        if (c.isDigit())
            return false;
    }
    return false;
}

// A word that closes a phrase: "Bill To:" is a label, "Portland," runs into an address.
bool closes_phrase(const QString& token)
{
    return token.endsWith(QLatin1Char(':')) || token.endsWith(QLatin1Char(',')) || token.endsWith(QLatin1Char(';'));
}

// Where `name` first occurs in `text`, its words allowed any white space between them.
std::optional<std::pair<qsizetype, qsizetype>> find_name(const QString& text, const QString& name)
{
    QStringList words = name.split(QRegularExpression(QStringLiteral(R"(\s+)")), Qt::SkipEmptyParts);
    if (words.isEmpty())
        return std::nullopt;
    for (QString& word : words)
        word = QRegularExpression::escape(word);
    const QRegularExpression pattern(words.join(QStringLiteral(R"(\s+)")), kUnicode);
    const auto match = pattern.match(text);
    if (!match.hasMatch())
        return std::nullopt;
    return std::pair{match.capturedStart(), match.capturedEnd()};
}

// Punctuation the line adds around a name; a final "." stays after an abbreviation ("Co.", "Inc.").
QString trim_name(QString name)
{
    static const QString closing = QStringLiteral(",;:!?\"')]");
    static const QString opening = QStringLiteral("\"'([");
    for (;;) {
        if (!name.isEmpty() && closing.contains(name.back())) {
            name.chop(1);
            continue;
        }
        if (name.endsWith(QLatin1Char('.'))) {
            const qsizetype blank = name.lastIndexOf(QLatin1Char(' '));
            const QString last = name.mid(blank + 1).chopped(1);
            if (!last.isEmpty() && (last.size() <= 4 || last.contains(QLatin1Char('.'))))
                break;
            name.chop(1);
            continue;
        }
        break;
    }
    while (!name.isEmpty() && opening.contains(name.front()))
        name.remove(0, 1);
    return name.trimmed();
}

}  // namespace

// Starts from the organization name that occurs earliest in the text and widens it to whole tokens
// on its line. A label before it is dropped, neighbouring capitalised words are added, and the
// edges are trimmed. When no name occurs in the text, the first name is returned as it is.
std::optional<QString> vendor_name(const QString& text, const QStringList& organizations)
{
    std::optional<std::pair<qsizetype, qsizetype>> earliest;
    for (const QString& name : organizations) {
        const auto found = find_name(text, name);
        if (found && (!earliest || found->first < earliest->first))
            earliest = found;
    }
    if (!earliest)
        return organizations.isEmpty() ? std::nullopt : std::optional<QString>(organizations.first());

    // lastIndexOf gives -1 on the first line, so the line starts at 0.
    const qsizetype line_start = text.lastIndexOf(QLatin1Char('\n'), earliest->first) + 1;
    qsizetype line_end = text.indexOf(QLatin1Char('\n'), earliest->first);
    if (line_end < 0)
        line_end = text.size();
    const QList<Token> tokens = tokens_of_line(text, line_start, line_end);
    qsizetype first = -1;
    qsizetype last = -1;
    for (qsizetype i = 0; i < tokens.size(); ++i) {
        // Every token overlapping the match, even in part, belongs to the name.
        if (tokens.at(i).end > earliest->first && tokens.at(i).start < earliest->second) {
            if (first < 0)
                first = i;
            last = i;
        }
    }
    if (first < 0)
        return std::nullopt;
    // A label the library took in ("To: Acme Corporation") is not part of the name.
    for (qsizetype i = last - 1; i >= first; --i) {
        if (tokens.at(i).text.endsWith(QLatin1Char(':'))) {
            first = i + 1;
            break;
        }
    }
    const auto joins = [&tokens](qsizetype i) {
        // "&" joins two capitalised words ("Sterling & Hale").
        return tokens.at(i).text == QLatin1String("&") && i + 1 < tokens.size() && capitalised(tokens.at(i + 1).text);
    };
    // For "Sterling & Hale LLP" matched at "Hale", "&" joins (since "Hale" is capitalised) and
    // "Sterling" is taken too. A token ending in ':', ',' or ';' stops the walk.
    while (first > 0 && (capitalised(tokens.at(first - 1).text) || joins(first - 1)) &&
           !closes_phrase(tokens.at(first - 1).text))
        --first;
    // Stops after a token that closes a phrase: "Acme Corp, Portland" ends at "Corp,".
    while (last + 1 < tokens.size() && !closes_phrase(tokens.at(last).text) &&
           (capitalised(tokens.at(last + 1).text) || joins(last + 1)))
        ++last;
    const QString name = trim_name(text.mid(tokens.at(first).start, tokens.at(last).end - tokens.at(first).start));
    if (name.isEmpty())
        return std::nullopt;
    return name;
}

// The summary is always set, possibly empty. Date and id come only from successful field
// extraction. The vendor depends only on the organizations.
FormUpdate form_update(const QString& ocr_text, const Entities& entities)
{
    FormUpdate update;
    const std::optional<Fields> fields = extract_fields(ocr_text);
    update.summary = join_summary(build_summary(fields, entities), summarize_text(ocr_text));
    if (fields) {
        update.date = parse_first_valid_date(fields->dates);
        // Labelled amounts lead the list, so the first is the one after "Total", "Due" and the like;
        // the last is a currency amount further down (the tax, a line item).
        if (!fields->totals.isEmpty())
            update.total_amount = normalize_amount_string(fields->totals.first());
        if (!fields->doc_ids.isEmpty())
            update.doc_id = fields->doc_ids.first();
    }
    // No amount was found, or extraction failed.
    if (update.total_amount.isEmpty())
        update.total_amount = QStringLiteral("0.00");
    update.vendor = vendor_name(ocr_text, entities.organizations);
    return update;
}

// Only an empty value or one starting with "DOC-" (after trimming) may be overwritten: "  DOC-0007
// " gives true, "10482" false.
bool should_replace_control_number(const QString& current)
{
    const QString value = current.trimmed();
    return value.isEmpty() || value.startsWith(QLatin1String("DOC-"));
}

// ---- OCR engine

QString tesseract_program()
{
    return tesseract_cmd();
}

// An empty result means no problem was found. A bare name is not checked here, so a missing
// program only shows when waitForStarted fails.
QString tesseract_program_problem()
{
    const QString program = tesseract_program();
    if (!program.contains(QLatin1Char('/')))
        return {};  // a bare name is looked up on PATH when started
    const QFileInfo info(program);
    if (!info.exists())
        return QStringLiteral("no such file: ") + program;
    if (!info.isFile() || !info.isExecutable())
        return QStringLiteral("not an executable file: ") + program;
    return {};
}

namespace {

// The engine started before its page is ready: it loads its language model meanwhile, and only
// then reads the image from its input. "stdin" and "stdout" are its own names for its standard
// streams, so nothing goes to disk.
class EngineRun {
public:
    // Throws before anything is started when the program path is unusable. A limit already set in
    // the user's environment is kept.
    EngineRun()
    {
        if (const QString problem = tesseract_program_problem(); !problem.isEmpty()) {
            std::cerr << "OCR engine cannot be used: " << problem.toStdString() << std::endl;
            throw std::runtime_error(problem.toStdString());
        }
        // Several pre-fills may run at once, and the engine's OpenMP threads spin while they wait:
        // on a busy machine that makes a page several times slower than one thread per page.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        if (!environment.contains(QStringLiteral("OMP_THREAD_LIMIT")))
            environment.insert(QStringLiteral("OMP_THREAD_LIMIT"), QStringLiteral("1"));
        m_process.setProcessEnvironment(environment);
        m_process.start(tesseract_program(), {QStringLiteral("stdin"), QStringLiteral("stdout")});
        // Up to 30 seconds to start.
        if (!m_process.waitForStarted(30000))
            throw std::runtime_error("cannot start " + tesseract_program().toStdString() + ": " +
                                     m_process.errorString().toStdString());
    }

    // The page is written and input closed in one go, so one call per run. On timeout the process
    // is killed and given 5 more seconds to end. A crash or non-zero exit throws with the engine's
    // error output.
    QString read(const QByteArray& image_bytes, int timeout_ms)
    {
        m_process.write(image_bytes);
        m_process.closeWriteChannel();
        if (!m_process.waitForFinished(timeout_ms)) {
            m_process.kill();
            m_process.waitForFinished(5000);
            throw std::runtime_error("the OCR engine did not finish");
        }
        if (m_process.exitStatus() != QProcess::NormalExit || m_process.exitCode() != 0)
            throw std::runtime_error("the OCR engine failed: " +
                                     QString::fromUtf8(m_process.readAllStandardError()).trimmed().toStdString());
        return QString::fromUtf8(m_process.readAllStandardOutput()).trimmed();
    }

private:
    QProcess m_process;  // killed by its destructor when the page never comes
};

// Five minutes per page.
constexpr int kEngineTimeoutMs = 300000;

}  // namespace

// Starts the engine only now, so unlike read_page nothing overlaps its model loading.
QString run_tesseract(const QByteArray& image_bytes, int timeout_ms)
{
    EngineRun engine;
    return engine.read(image_bytes, timeout_ms);
}

namespace {
// Starts the engine first, so its model loads while the page is prepared. A page that cannot be
// preprocessed is read as it is; any other failure gives no text.
template <typename Prepare, typename Fallback>
QString read_page(Prepare prepare, Fallback fallback)
{
    // The outer catch also covers a failing fallback, an engine that cannot start and a failed
    // read; each of these gives empty text.
    try {
        EngineRun engine;
        QByteArray bytes;
        try {
            bytes = prepare();
        } catch (const std::exception&) {
            bytes = fallback();
        }
        return engine.read(bytes, kEngineTimeoutMs);
    } catch (const std::exception&) {
        return {};
    }
}
}  // namespace

// Preferred input: the prepared PBM. Fallback: the file decoded and sent as a plain PGM or PPM.
QString ocr_image(const QString& file_path)
{
    return read_page([&] { return imaging::preprocessed_pnm(file_path); },
                     [&] { return imaging::to_pnm(imaging::load_image(file_path)); });
}

QString ocr_image(const QImage& image)
{
    return read_page([&] { return imaging::preprocessed_pnm(image); }, [&] { return imaging::to_pnm(image); });
}

// ---- Entities

QString compromise_script_path()
{
    const std::filesystem::path script =
        program_folder() / "nlp" / "node_modules" / "compromise" / "builds" / "compromise.js";
    return QString::fromStdString(script.string());
}

// Checks only that the script file exists, not that it evaluates.
bool nlp_available()
{
    return QFileInfo(compromise_script_path()).isFile();
}

EntityModel::EntityModel() = default;
EntityModel::~EntityModel() = default;

// Gives null when the file cannot be opened, evaluation reports an error, or the script leaves no
// callable global nlp.
std::unique_ptr<EntityModel> EntityModel::load(const QString& script_path)
{
    QFile file(script_path);
    if (!file.open(QIODevice::ReadOnly))
        return nullptr;
    const QString source = QString::fromUtf8(file.readAll());
    std::unique_ptr<EntityModel> model(new EntityModel);
    model->m_engine = std::make_unique<QJSEngine>();
    const QJSValue result = model->m_engine->evaluate(source, script_path);
    if (result.isError() || !model->m_engine->globalObject().property(QStringLiteral("nlp")).isCallable())
        return nullptr;
    return model;
}

// For each kind, the script calls doc.<kind>().out("array"). A failure in any step gives all lists
// empty, not a partial result.
Entities EntityModel::entities(const QString& text)
{
    Entities found;
    if (text.isEmpty())
        return found;
    QJSValue nlp = m_engine->globalObject().property(QStringLiteral("nlp"));
    QJSValue doc = nlp.call({QJSValue(text)});
    if (doc.isError())
        return {};
    const auto collect_kind = [&doc](const char* method, QStringList& into) {
        QJSValue matches = doc.property(QString::fromLatin1(method)).callWithInstance(doc);
        if (matches.isError())
            throw std::runtime_error("entity step failed");
        const QJSValue list = matches.property(QStringLiteral("out")).callWithInstance(matches, {QJSValue("array")});
        if (list.isError() || !list.isArray())
            throw std::runtime_error("entity step failed");
        const int count = list.property(QStringLiteral("length")).toInt();
        for (int i = 0; i < count; ++i) {
            // The library keeps the sentence's punctuation on a match ("Acme Corporation.").
            QString name = list.property(static_cast<quint32>(i)).toString();
            name.remove(trailing_punctuation());
            if (!name.isEmpty() && !into.contains(name))
                into.append(name);
        }
    };
    try {
        collect_kind("organizations", found.organizations);
        collect_kind("people", found.persons);
        collect_kind("places", found.places);
    } catch (const std::exception&) {
        return {};
    }
    return found;
}

namespace {

// The one thread that owns the loaded library. Loading takes a few hundred milliseconds, so it
// happens once; the requests of several pre-fills queue up and run one after the other.
class EntityService {
public:
    // Built on first use; destroyed at static destruction, which stops the thread if it is still
    // running.
    static EntityService& instance()
    {
        static EntityService service;
        return service;
    }
    ~EntityService() { stop(); }
    EntityService(const EntityService&) = delete;
    EntityService& operator=(const EntityService&) = delete;

    void start()
    {
        const std::lock_guard lock(m_mutex);
        start_locked();
    }

    // Starts the thread if needed and blocks until the service thread sets this job's promise. The
    // script path is taken when the job is queued.
    Entities run(const QString& text)
    {
        std::future<Entities> result;
        {
            const std::lock_guard lock(m_mutex);
            start_locked();
            m_jobs.push_back({text, compromise_script_path(), {}});
            result = m_jobs.back().result.get_future();
        }
        // Notified after the lock is released, so the woken thread can take it at once.
        m_wake.notify_one();
        return result.get();
    }

    // Runs what is queued, then ends the thread, whose engine goes with it.
    void stop()
    {
        {
            const std::lock_guard lock(m_mutex);
            if (!m_thread.joinable())
                return;
            // The thread still drains the queue before it leaves serve.
            m_stopping = true;
        }
        m_wake.notify_one();
        // Joined without the lock, since serve needs it to take jobs.
        m_thread.join();
        const std::lock_guard lock(m_mutex);
        m_stopping = false;
        m_post_routine = false;  // the routines run once; a later application object needs its own
    }

private:
    struct Job {
        QString text;
        QString script;
        std::promise<Entities> result;
    };

    EntityService() = default;

    // Needs m_mutex held. The post routine is registered once per application object, and only
    // when one exists.
    void start_locked()
    {
        if (m_thread.joinable())
            return;
        // The engine must go before the application object: its thread is ended from there.
        if (QCoreApplication::instance() && !m_post_routine) {
            qAddPostRoutine([] { EntityService::instance().stop(); });
            m_post_routine = true;
        }
        m_thread = std::thread([this, script = compromise_script_path()] { serve(script); });
    }

    // The model is loaded on this thread and used and destroyed only here, which keeps the
    // QJSEngine on one thread. The lock is released during each job, so new jobs can queue
    // meanwhile.
    void serve(const QString& first_script)
    {
        std::unique_ptr<EntityModel> model;
        QString loaded;
        const auto load = [&](const QString& script) {
            loaded = script;
            try {
                model = EntityModel::load(script);
            } catch (...) {
                model.reset();
            }
        };
        load(first_script);
        for (;;) {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [this] { return m_stopping || !m_jobs.empty(); });
            // The queue can be empty here only when stopping was requested, because of the wait
            // predicate.
            if (m_jobs.empty())
                break;
            Job job = std::move(m_jobs.front());
            m_jobs.pop_front();
            lock.unlock();
            Entities found;
            try {
                // The program folder moved (tests do that), or the first load found nothing to load.
                if (job.script != loaded || !model)
                    load(job.script);
                if (model)
                    found = model->entities(job.text);
            } catch (...) {
                found = {};
            }
            // Each dequeued job gets a value, failures included, so no caller waits forever on a
            // job the thread has taken.
            job.result.set_value(std::move(found));
        }
        model.reset();
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Job> m_jobs;
    bool m_stopping = false;
    bool m_post_routine = false;
    std::thread m_thread;
};

}  // namespace

// Only starts the thread; the script then loads there without blocking the caller.
void warm_entity_model()
{
    if (nlp_available())
        EntityService::instance().start();
}

// Returns empty lists when there is no text or no script, or when the request throws.
Entities extract_entities(const QString& text)
{
    if (text.isEmpty() || !nlp_available())
        return {};
    try {
        return EntityService::instance().run(text);
    } catch (...) {
        return {};
    }
}

// OCR failure and empty text both give no update.
std::optional<FormUpdate> prefill_file(const QString& file_path, bool with_entities)
{
    if (with_entities)
        warm_entity_model();  // normally loaded since start; else it loads while the engine reads
    QString text;
    try {
        text = ocr_image(file_path);
    } catch (...) {
    }
    if (text.isEmpty())
        return std::nullopt;
    return form_update(text, with_entities ? extract_entities(text) : Entities{});
}

}  // namespace ocr
