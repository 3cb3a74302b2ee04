/*
 * Supplies the mail-import settings: fixed defaults, a JSON file merged over them, a single-line
 * text for writing them back, and a password store kept in the system keychain through QKeychain.
 * load_email_settings starts from the defaults and takes only their keys from the file, while
 * email_settings_text always blanks the password and keeps keys it does not know from the existing
 * file. Keychain failures surface as std::runtime_error with user-facing wording.
 * parse_whole_number checks typed counts strictly before converting them.
 */
#include "desktop/email_settings.h"

#include "store/paths.h"
#include "store/store_files.h"

#include <qt6keychain/keychain.h>

#include <QDebug>
#include <QEventLoop>
#include <stdexcept>

using nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {
// read, write and remove all use this service with kKey, so they address one and the same keychain
// entry.
const QString kService = QStringLiteral("Quillbox mail import");
const QString kKey = QStringLiteral("email_settings");

// Runs a keychain job to its end. The job reports through signals, so this waits in a local event
// loop that leaves user input alone (no second click lands in the dialog meanwhile).
void run_job(QKeychain::Job& job)
{
    // The jobs live on the callers' stacks, so the job must not delete itself after finishing.
    job.setAutoDelete(false);
    // The plain-text fallback would write the password into a settings file: never.
    job.setInsecureFallback(false);
    job.setKey(kKey);
    bool finished = false;
    QEventLoop loop;
    QObject::connect(&job, &QKeychain::Job::finished, &loop, [&] {
        finished = true;
        loop.quit();
    });
    job.start();
    // A job that finishes inside start() has already set the flag; calling exec then would wait
    // forever, because quit() before exec() has no effect.
    if (!finished)
        loop.exec(QEventLoop::ExcludeUserInputEvents);
}

// Why the credential store could not be used, in words for the user; the store's own text, which
// names the programs and buses behind it, goes to the log only.
std::runtime_error store_failure(const QKeychain::Job& job)
{
    qWarning().noquote() << "Credential store error" << static_cast<int>(job.error()) << job.errorString();
    switch (job.error()) {
    case QKeychain::AccessDenied:
    case QKeychain::AccessDeniedByUser:
        return std::runtime_error("the keyring refused access (it may be locked)");
    case QKeychain::NoBackendAvailable:
    case QKeychain::NotImplemented:
        return std::runtime_error("no keyring is available in this session");
    default:
        break;
    }
    // The Secret Service sits behind the session's message bus: no bus, or no service on it, is no
    // keyring at all.
    const QString text = job.errorString();
    // Reached only for error codes not handled above; the text is matched case-insensitively
    // against these words.
    for (const char* sign : {"connect", "bus", "autolaunch", "secrets", "ServiceUnknown", "service file"})
        if (text.contains(QLatin1String(sign), Qt::CaseInsensitive))
            return std::runtime_error("no keyring is available in this session");
    return std::runtime_error("the keyring reported an error");
}

class KeychainPasswordStore final : public PasswordStore {
public:
    std::optional<QString> read() override
    {
        QKeychain::ReadPasswordJob job(kService);
        run_job(job);
        // A missing entry means no saved password, not a failure.
        if (job.error() == QKeychain::EntryNotFound)
            return std::nullopt;
        if (job.error() != QKeychain::NoError)
            throw store_failure(job);
        return job.textData();
    }

    void write(const QString& password) override
    {
        QKeychain::WritePasswordJob job(kService);
        job.setTextData(password);
        run_job(job);
        if (job.error() != QKeychain::NoError)
            throw store_failure(job);
    }

    void remove() override
    {
        QKeychain::DeletePasswordJob job(kService);
        run_job(job);
        // Removing an entry that does not exist counts as success, so remove can be repeated.
        if (job.error() != QKeychain::NoError && job.error() != QKeychain::EntryNotFound)
            throw store_failure(job);
    }
};

// One value the way the file writes it: containers with ", " and ": ", everything else ASCII-escaped.
std::string one_line(const ordered_json& value)
{
    std::string text;
    if (value.is_object()) {
        text += "{";
        bool first = true;
        for (const auto& [key, member] : value.items()) {
            // Keys are dumped with ensure_ascii and invalid UTF-8 replaced, and members recurse,
            // so {"a":[1,2]} becomes {"a": [1, 2]} with the same separators at every depth.
            text += (first ? "" : ", ") + ordered_json(key).dump(-1, ' ', true, ordered_json::error_handler_t::replace) + ": " + one_line(member);
            first = false;
        }
        return text + "}";
    }
    if (value.is_array()) {
        text += "[";
        bool first = true;
        for (const ordered_json& member : value) {
            text += (first ? "" : ", ") + one_line(member);
            first = false;
        }
        return text + "]";
    }
    return value.dump(-1, ' ', true, ordered_json::error_handler_t::replace);
}
}  // namespace

std::unique_ptr<PasswordStore> system_password_store()
{
    return std::make_unique<KeychainPasswordStore>();
}

fs::path default_email_settings_file()
{
    return program_folder() / "email_settings.json";
}

ordered_json default_email_settings()
{
    return ordered_json{{"server", ""},      {"user", ""},           {"password", ""},
                        {"folder", "INBOX"}, {"criteria", "ALL"},    {"limit", 10},
                        {"save_password", false}, {"default_category", "download"}};
}

ordered_json read_email_settings_file(const fs::path& file)
{
    std::error_code ec;
    // A missing file, or an existence check that fails and sets ec, reads as an empty object, so
    // loading yields all the defaults.
    if (!fs::exists(file, ec))
        return ordered_json::object();
    ordered_json parsed;
    try {
        parsed = ordered_json::parse(store_files::read_file_bytes(file));
    } catch (const ordered_json::exception& e) {
        // Parse errors are reported with the file name only, not the full path.
        throw std::runtime_error(file.filename().string() + " is not valid JSON: " + e.what());
    }
    if (!parsed.is_object())
        throw std::runtime_error(file.filename().string() + " holds no JSON object");
    return parsed;
}

ordered_json load_email_settings(const fs::path& file)
{
    ordered_json settings = default_email_settings();
    const ordered_json stored = read_email_settings_file(file);
    // Only keys present in the defaults are taken, in default order; other keys in the file are
    // left out, and stored values replace defaults without any type check.
    for (auto& [key, value] : settings.items())
        if (stored.contains(key))
            value = stored[key];
    return settings;
}

std::string email_settings_text(const ordered_json& values, const ordered_json& existing)
{
    ordered_json all = ordered_json::object();
    const ordered_json defaults = default_email_settings();
    for (const auto& [key, fallback] : defaults.items())
        all[key] = values.contains(key) ? values[key] : fallback;
    // The password is never written to the file, whatever values holds.
    all["password"] = "";
    // Unknown keys already in the file survive a save, appended after the known ones; for example
    // an existing "theme" entry ends up last.
    for (const auto& [key, value] : existing.items())
        if (!all.contains(key))
            all[key] = value;
    return one_line(all);
}

std::optional<long long> parse_whole_number(const QString& text)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return std::nullopt;
    // An optional leading sign is allowed, but a lone "+" or "-" is rejected just below.
    const qsizetype digits_from = (trimmed[0] == QLatin1Char('+') || trimmed[0] == QLatin1Char('-')) ? 1 : 0;
    if (digits_from == trimmed.size())
        return std::nullopt;
    // Every remaining character must be an ASCII digit, so "1.0" or "1,000" gives nullopt.
    for (qsizetype i = digits_from; i < trimmed.size(); ++i)
        if (trimmed[i] < QLatin1Char('0') || trimmed[i] > QLatin1Char('9'))
            return std::nullopt;
    bool ok = false;
    const long long value = trimmed.toLongLong(&ok);
    // Digits beyond the long long range, such as "99999999999999999999", make the conversion fail
    // and yield nullopt.
    if (!ok)
        return std::nullopt;
    return value;
}
