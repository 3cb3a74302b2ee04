#pragma once
// Backup sets of the document store in one backups folder: a copy of the database file, a ZIP archive
// of the document folder (when files live in a folder) with the files that rows name in the earlier
// storage folders, and a descriptor "backup_info_{stamp}.json" naming both (backup_manager.cpp tells the
// archive's layout). A set one of whose copies failed is marked "failed": true and never restored; one
// that lacks document files (missing, unreadable) lists them under "incomplete" and is restored. Every
// operation reads settings.json of the working directory afresh. The database is copied and restored
// through SQLite's online backup, so both stay consistent while other connections (the window's, the
// web server's) hold the file open and write. The copies, list, cleanup and restore report failures in
// the log (category "backup") and their result; only the constructor (backups folder) and
// create_full_backup (descriptor) throw. One thread at a time per object.
#include "common/result_pair.h"

#include <QLoggingCategory>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

Q_DECLARE_LOGGING_CATEGORY(backup_log)

class BackupManager {
public:
    // backup_dir none: the folder "backups" of the program folder. Creates the folder with its parents.
    explicit BackupManager(std::optional<std::filesystem::path> backup_dir = std::nullopt, int retention_days = 30);

    // Path of the new database copy, or none (no database file, or the copy failed).
    std::optional<std::filesystem::path> backup_database();
    // Path of the new archive, or none (no document folder and no file that a row names in another
    // trusted folder, or the archive failed). The rows are the live database's.
    std::optional<std::filesystem::path> backup_documents();
    // Both copies, the archive holding the files that the copy's rows name, then the descriptor
    // {"timestamp", "database", "documents"[, "folders"][, "incomplete"][, "failed"]} it writes and
    // returns. Throws when the descriptor cannot be written.
    nlohmann::ordered_json create_full_backup();
    // Deletes the sets made more than the retention ago, each with all its files, except the newest set
    // that can be restored; files that no set names go when their modification time is that old. Sub-
    // folders are left alone. The count of files deleted.
    int cleanup_old_backups();
    // The descriptors with backup_date, database_exists and documents_exist, newest first; sets marked
    // failed are left out.
    std::vector<nlohmann::ordered_json> list_available_backups();
    // Restores the set with this time stamp ("YYYYmmdd_HHMMSS") after safety copies of what it replaces,
    // each under a name of its own. The database copy (sound, and nothing in it the store does not
    // make) and the archive (it fits into the free space) are checked before anything is replaced.
    // Files of other folders go back only into folders the store trusts now; the others are skipped and
    // reported.
    ResultPair restore_backup(const std::string& timestamp);
    // The text restore_backup would give for this set without replacing anything, after the same checks;
    // none when it would go ahead (an archive that is missing shows only once the database is restored).
    std::optional<std::string> check_backup(const std::string& timestamp);
    // The newest listed set that passes check_backup, and the newer sets that do not, with their text.
    struct RestoreChoice {
        std::optional<nlohmann::ordered_json> set;
        std::vector<std::pair<nlohmann::ordered_json, std::string>> refused;
    };
    RestoreChoice newest_restorable_backup();

    const std::filesystem::path& backup_dir() const { return m_backup_dir; }
    int retention_days() const { return m_retention_days; }
    // The failures of the copies of the last create_full_backup, as logged ("Documents backup failed:
    // ..."); empty when every copy was made or had nothing to copy.
    const std::vector<std::string>& last_copy_failures() const { return m_copy_failures; }
    bool last_copy_failed() const { return !m_copy_failures.empty(); }
    // What the last archive could not hold, as logged ("Document file not found: ..."); empty when it
    // holds every file the rows name and its folder's whole tree.
    const std::vector<std::string>& last_missing_documents() const { return m_missing_documents; }
    // The files of the last restore_backup that were not put back, as its text says them ("Not restored:
    // ..."), for folders the store does not trust now.
    const std::vector<std::string>& last_restore_skipped() const { return m_restore_skipped; }
    // Whether the last restore_backup began to write the database, whatever its outcome: the data that
    // open views show may have changed.
    bool last_restore_touched_database() const { return m_restore_touched_database; }

private:
    // The archive of the document folder and of the files that the rows of `rows_from` name elsewhere.
    std::optional<std::filesystem::path> archive_documents(const std::optional<std::filesystem::path>& rows_from);

    std::filesystem::path m_backup_dir;
    int m_retention_days;
    std::vector<std::string> m_copy_failures;
    std::vector<std::string> m_missing_documents;
    std::vector<std::pair<std::string, std::filesystem::path>> m_archived_folders;  // entries' prefix, folder
    std::vector<std::string> m_restore_skipped;
    bool m_restore_touched_database = false;
};

// The scheduled runner (quillbox --run-backup): prints "Starting backup at ...", makes a full set,
// removes old files and prints "Backup completed: " with the descriptor. 0 on success, else 1.
int run_scheduled_backup(std::optional<std::filesystem::path> backup_dir, int retention_days, std::ostream& out,
                         std::ostream& err);
