#pragma once
// Folders and times the whole program agrees on. Both folders can be overridden, so tests run in temp folders.
#include <filesystem>
#include <string>

// The folder holding the executable and its resource folders (icons, templates, static, database, images).
std::filesystem::path program_folder();
void set_program_folder(const std::filesystem::path& folder);

// The per-user data folder: ~/.quillbox here, LOCALAPPDATA/Quillbox (home folder when unset) on Windows.
// Read from the environment at the first call unless set; never created here.
std::filesystem::path appdata_base();
void set_appdata_base(const std::filesystem::path& folder);

// Local date and time as "YYYY-MM-DDTHH:MM:SS.ffffff" without zone; the fraction is left out when zero.
std::string local_time_text();

// A private per-user temporary folder (mode 0700) under the system's temp folder, created on first use.
// When its name is taken by a link or by another user's folder, a fresh private folder beside it
// (mkdtemp) serves instead, the same one for the rest of the run.
std::filesystem::path private_temp_folder();
