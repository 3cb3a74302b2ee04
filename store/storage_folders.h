#pragma once
// The folders the document store itself stored files into, kept in storage_folders.json of the per-user
// data folder: a JSON list of absolute canonical paths. Only these folders, the current one and the
// default one are trusted to hold documents, never a path that only a database row names. A restored or
// hand-edited database is outside input, so the record lives beside it and not in it.
#include <filesystem>
#include <vector>

// The record's file: appdata_base()/storage_folders.json.
std::filesystem::path storage_folders_file();

// `folder` made absolute, its links resolved as far as it exists, without a trailing separator.
std::filesystem::path canonical_folder(const std::filesystem::path& folder);

// Adds `folder` (canonical) to the record; nothing when it is recorded already. Another process may add
// at the same moment: the record is re-read under a lock and rewritten whole through a temporary file,
// so no entry is lost. Throws std::runtime_error when the record cannot be written, or exists and
// cannot be read (it is then left as it is).
void record_storage_folder(const std::filesystem::path& folder);

// `current` first, then every recorded folder and the default appdata_base()/images, canonical and
// without repeats; folders that no longer exist may be listed. A record that cannot be read adds
// nothing, with a line on the output.
std::vector<std::filesystem::path> trusted_storage_folders(const std::filesystem::path& current);
