#pragma once
// The File menu's backup commands: their windows, boxes and the Backup Now worker. The windows are
// application-modal and do not block the caller; boxes go through ui().
class AppShell;
class QDialog;
class QWidget;

namespace backup_commands {

// "Backup in Progress" over `window` while a background thread makes a full set with the default
// backups folder; the outcome comes back to the GUI thread, which closes the window and says how it
// went: where the set is, or which of its copies failed.
QDialog* run_backup(QWidget* window);

// "Schedule Backup": a time entry ("02:00") whose Save registers a daily backup at that time.
QDialog* open_schedule_dialog(QWidget* window);

// Restores, on this thread, the newest listed set that passes the restore's checks, after a question
// naming it and the newer sets passed over; the shell reloads its tabs after a success, and after a
// failure that had already written to the database.
void restore_from_backup(AppShell& shell);

}  // namespace backup_commands
