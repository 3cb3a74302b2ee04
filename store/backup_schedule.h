#pragma once
// The daily backup's entry in the system's scheduler: the user's crontab on Linux and macOS, schtasks
// on Windows. The entry runs `quillbox --run-backup` (run_scheduled_backup in backup_manager.h) in the
// folder the registration was made from. Failures go to the log (category "backup").
#include "common/result_pair.h"

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

// Hour and minute of a time of day written "HH:MM" (00:00 to 23:59, two digits each); none otherwise.
std::optional<std::pair<int, int>> parse_clock_time(const std::string& time);

// Registers a daily run of `quillbox --run-backup` at `time` ("HH:MM") with the system's scheduler,
// replacing an earlier Quillbox entry; true on success. The reason of a failure goes to the log.
bool setup_scheduled_backup(std::optional<std::filesystem::path> backup_dir = std::nullopt, int retention_days = 30,
                            const std::string& time = "03:00");
// The same, with the reason of a failure in the result's message.
ResultPair register_daily_backup(std::optional<std::filesystem::path> backup_dir = std::nullopt,
                                 int retention_days = 30, const std::string& time = "03:00");

// The crontab line that runs the backup daily at `time` ("HH:MM"): every path quoted for /bin/sh and
// every "%" escaped for cron; it changes into working_dir first so the run reads the same settings.
std::string backup_cron_entry(const std::string& time, const std::filesystem::path& working_dir,
                              const std::filesystem::path& program, const std::optional<std::filesystem::path>& backup_dir,
                              int retention_days);
