/*
 * Runs the window's backup commands: making a backup set, scheduling the daily backup, and
 * restoring the newest set that can be restored. Backup Now opens an indeterminate progress dialog
 * and makes the set on a background thread; the outcome comes back as a queued call that closes
 * the dialog and shows a single box. Scheduling checks the typed time before registering it. A
 * restore picks its set first, asks with that set named, restores it, and then reloads the shell's
 * tabs when the database may have changed.
 */
#include "desktop/backup_commands.h"

#include "desktop/app_shell.h"
#include "desktop/engine/tasks/background_threads.h"
#include "store/backup_manager.h"
#include "store/backup_schedule.h"
#include "ui/ui_services.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>
#include <optional>
#include <string>
#include <thread>

namespace backup_commands {
namespace {

// The dialog deletes itself when closed, so a caller's pointer to it is valid only while the
// dialog is open.
QDialog* modal_window(QWidget* parent, const char* object_name, const QString& title, int width, int height)
{
    auto* dialog = new QDialog(parent);
    dialog->setObjectName(QLatin1String(object_name));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(title);
    dialog->setFixedSize(width, height);
    dialog->setWindowModality(Qt::ApplicationModal);
    return dialog;
}

// How a Backup Now went: the box to show.
struct BackupOutcome {
    enum class Kind { complete, incomplete, failed } kind = Kind::complete;
    QString text;
};

// One line each, after a line feed; a long list ends with how many more there are.
QString listed(const std::vector<std::string>& lines)
{
    constexpr std::size_t kShown = 10;
    QString text;
    for (std::size_t i = 0; i < lines.size() && i < kShown; ++i)
        text += QStringLiteral("\n") + QString::fromStdString(lines[i]);
    if (lines.size() > kShown)
        text += QStringLiteral("\n... and %1 more").arg(lines.size() - kShown);
    return text;
}

// Runs off the GUI thread and only builds text; any exception becomes the failed outcome. Copy
// failures are checked before missing documents, so a set with both reports only the copy
// failures.
BackupOutcome make_set()
{
    try {
        BackupManager manager;
        manager.create_full_backup();
        const QString folder = QString::fromStdString(manager.backup_dir().string());
        if (manager.last_copy_failed())
            return {BackupOutcome::Kind::incomplete,
                    QStringLiteral("The backup set in %1 is incomplete:%2\n\nRestore from Backup will not use it.")
                        .arg(folder, listed(manager.last_copy_failures()))};
        if (!manager.last_missing_documents().empty())
            return {BackupOutcome::Kind::incomplete,
                    QStringLiteral("The backup set in %1 is incomplete; these documents' files are not in it:%2\n\n"
                                   "Restore from Backup restores the rest of it.")
                        .arg(folder, listed(manager.last_missing_documents()))};
        return {BackupOutcome::Kind::complete,
                QStringLiteral("Backup completed successfully!\n\nThe backup set is in %1").arg(folder)};
    } catch (const std::exception& e) {
        return {BackupOutcome::Kind::failed, QStringLiteral("Error during backup: ") + QString::fromLocal8Bit(e.what())};
    } catch (...) {
        return {BackupOutcome::Kind::failed, QStringLiteral("Error during backup: unknown error")};
    }
}

// When a listed set was made, from its time stamp: "2024-03-10 12:00:00".
QString set_time(const nlohmann::ordered_json& set)
{
    // The stamp is parsed as yyyyMMdd_HHmmss; a stamp that does not parse is shown as stored.
    const QString stamp = QString::fromStdString(set["timestamp"].get<std::string>());
    const QDateTime time = QDateTime::fromString(stamp, QStringLiteral("yyyyMMdd_HHmmss"));
    return time.isValid() ? time.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) : stamp;
}

// On a background thread: the set. Only the queued call touches widgets, and only when they still exist.
void make_backup_set(QPointer<QDialog> progress, QPointer<QWidget> window)
{
    const BackupOutcome outcome = make_set();
    // Without an application object, the outcome is dropped.
    QCoreApplication* app = QCoreApplication::instance();
    if (!app)
        return;
    // Queued on the application object, so the lambda runs on the thread that owns the application
    // rather than on this background thread.
    QMetaObject::invokeMethod(
        app,
        [progress, window, outcome] {
            // The dialog may have been closed and deleted in the meantime, in which case the
            // QPointer reads null.
            if (progress) {
                if (auto* bar = progress->findChild<QProgressBar*>())
                    bar->setRange(0, 1);
                progress->close();
            }
            switch (outcome.kind) {
            case BackupOutcome::Kind::complete:
                ui().information(window, QStringLiteral("Backup Complete"), outcome.text);
                break;
            case BackupOutcome::Kind::incomplete:
                ui().warning(window, QStringLiteral("Backup Incomplete"), outcome.text);
                break;
            case BackupOutcome::Kind::failed:
                ui().error(window, QStringLiteral("Backup Error"), outcome.text);
                break;
            }
        },
        Qt::QueuedConnection);
}

}  // namespace

QDialog* run_backup(QWidget* window)
{
    QDialog* progress = modal_window(window, "backup_progress", QStringLiteral("Backup in Progress"), 300, 100);
    auto* column = new QVBoxLayout(progress);
    auto* label = new QLabel(QStringLiteral("Creating backup..."), progress);
    label->setFont(QFont(QStringLiteral("Arial"), 10));
    column->addWidget(label, 0, Qt::AlignHCenter);
    auto* bar = new QProgressBar(progress);
    bar->setOrientation(Qt::Horizontal);
    bar->setFixedWidth(250);
    bar->setTextVisible(false);
    bar->setRange(0, 0);  // indeterminate: it runs until the outcome arrives
    column->addWidget(bar, 0, Qt::AlignHCenter);
    progress->show();
    // Guarded pointers go to the thread, since the dialog or the window may be deleted while the
    // set is being made.
    start_background_thread([progress = QPointer<QDialog>(progress), window = QPointer<QWidget>(window)] {
        make_backup_set(progress, window);
    });
    return progress;
}

QDialog* open_schedule_dialog(QWidget* window)
{
    QDialog* dialog = modal_window(window, "schedule_backup", QStringLiteral("Schedule Backup"), 300, 150);
    auto* column = new QVBoxLayout(dialog);
    column->addWidget(new QLabel(QStringLiteral("Backup Time:"), dialog), 0, Qt::AlignHCenter);
    auto* entry = new QLineEdit(QStringLiteral("02:00"), dialog);
    entry->setObjectName(QStringLiteral("backup_time"));
    // Wide enough for about ten average characters plus a small margin.
    entry->setFixedWidth(entry->fontMetrics().averageCharWidth() * 10 + 12);
    column->addWidget(entry, 0, Qt::AlignHCenter);
    auto* save = new QPushButton(QStringLiteral("Save"), dialog);
    column->addWidget(save, 0, Qt::AlignHCenter);
    QObject::connect(save, &QPushButton::clicked, dialog, [dialog, entry] {
        const QString time = entry->text().trimmed();
        // parse_clock_time decides which times are valid; the box only tells the user the expected
        // form.
        if (!parse_clock_time(time.toStdString())) {
            ui().warning(dialog, QStringLiteral("Invalid Time"),
                         QStringLiteral("Please enter the backup time as HH:MM (00:00 to 23:59)."));
            return;
        }
        // Registers with the default backup folder and 30 days' retention, using the time as typed
        // after trimming.
        const ResultPair registered = register_daily_backup(std::nullopt, 30, time.toStdString());
        if (!registered.ok) {
            ui().error(dialog, QStringLiteral("Error"),
                       QStringLiteral("Could not schedule daily backup: ") + QString::fromStdString(registered.message));
            return;
        }
        ui().information(dialog, QStringLiteral("Schedule Set"), QStringLiteral("Daily backup scheduled for ") + time);
        // Closing the dialog deletes it, since it has WA_DeleteOnClose set.
        dialog->close();
    });
    dialog->show();
    return dialog;
}

void restore_from_backup(AppShell& shell)
{
    QWidget* window = shell.dialog_parent();
    BackupManager manager;
    // The set is chosen before the question, so the question can say which one it is.
    const BackupManager::RestoreChoice choice = manager.newest_restorable_backup();
    QString refused;
    // Each refused set adds a line with its time and reason; these lines appear either in the
    // error box or inside the question.
    for (const auto& [set, reason] : choice.refused)
        refused += QStringLiteral("\n") + set_time(set) + QStringLiteral(": ") + QString::fromStdString(reason);
    if (!choice.set) {
        const QString title = QStringLiteral("Restore from Backup");
        // No chosen set and nothing refused means no sets exist; refused sets with none chosen
        // make it an error.
        if (refused.isEmpty())
            ui().information(window, title, QStringLiteral("No backup sets were found."));
        else
            ui().error(window, title, QStringLiteral("No backup set can be restored:") + refused);
        return;
    }
    const QString which = QStringLiteral("Backup set: ") + set_time(*choice.set);
    QString question = QStringLiteral("This will restore documents and settings from the most recent backup.\n\n") +
                       which + QStringLiteral("\n\n");
    if (!refused.isEmpty())
        question += QStringLiteral("Newer sets that cannot be restored:") + refused + QStringLiteral("\n\n");
    question += QStringLiteral("Any changes made since the backup will be lost. Continue?");
    if (!ui().ask_yes_no(window, QStringLiteral("Restore from Backup"), question))
        return;
    // The chosen set is passed to restore_backup by its timestamp field.
    const ResultPair restored = manager.restore_backup((*choice.set)["timestamp"].get<std::string>());
    // Skipped documents turn a success into a warning that lists them, at most ten; every box
    // names the set.
    if (restored.ok && !manager.last_restore_skipped().empty())
        ui().warning(window, QStringLiteral("Restore Complete"),
                     QStringLiteral("Restore completed, but some documents' files were not put back:") +
                         listed(manager.last_restore_skipped()) + QStringLiteral("\n\n") + which);
    else if (restored.ok)
        ui().information(window, QStringLiteral("Restore Complete"),
                         QStringLiteral("Restore completed successfully.\n\n") + which);
    else
        ui().error(window, QStringLiteral("Restore from Backup"),
                   QString::fromStdString(restored.message) + QStringLiteral("\n\n") + which);
    // A restore that failed after the database was written leaves the tabs showing rows that are gone.
    if (restored.ok || manager.last_restore_touched_database())
        shell.reload_application();
}

}  // namespace backup_commands
