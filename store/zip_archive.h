#pragma once
// ZIP archives through libzip, the program's one wrapper of it. The writer reads the added files only
// while close() writes the archive into a temporary file beside its final name, so nothing sits in
// memory and an earlier archive stays intact until the new one is whole. Every failure throws
// std::runtime_error with libzip's reason.
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

class ZipWriter {
public:
    // Starts a new archive at archive_path; an existing file there is replaced only by close().
    explicit ZipWriter(const std::filesystem::path& archive_path);
    ~ZipWriter();  // discards an archive that was not closed
    ZipWriter(const ZipWriter&) = delete;
    ZipWriter& operator=(const ZipWriter&) = delete;

    // Adds `file` (read at close()) as a deflated entry named entry_name, its modification time kept.
    void add_file(const std::filesystem::path& file, const std::string& entry_name, int level = 6);
    std::size_t entry_count() const { return m_count; }
    // Writes the archive and moves it into place. An archive without entries is written too.
    void close();

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
    std::filesystem::path m_path;
    std::size_t m_count = 0;
};

struct ZipEntryInfo {
    enum class Kind { File, Directory, Symlink, Other };
    std::string name;  // as stored, not cleaned
    Kind kind = Kind::File;
    std::uint64_t size = 0;
    std::time_t mtime = 0;
};

// What ZipReader::extract throws when an entry unpacks to more bytes than it may.
class ZipSizeExceeded : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class ZipReader {
public:
    explicit ZipReader(const std::filesystem::path& archive_path);
    ~ZipReader();
    ZipReader(const ZipReader&) = delete;
    ZipReader& operator=(const ZipReader&) = delete;

    std::size_t entry_count() const;
    ZipEntryInfo entry(std::size_t index) const;
    // Streams the entry's bytes into `target` (written beside it and moved into place, replacing a
    // file there), with the entry's modification time; the count of bytes written. More than
    // `max_bytes` (whatever size the archive states) throws ZipSizeExceeded and leaves no file.
    std::uint64_t extract(std::size_t index, const std::filesystem::path& target,
                          std::uint64_t max_bytes = UINT64_MAX) const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
    std::filesystem::path m_path;
};
