#pragma once
// File helpers of the document store: whole files appear under their final name in one step (written
// beside it, then renamed or linked into place), so no reader ever sees half a file.
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/types.h>
#include <vector>

namespace store_files {

// The file's bytes; throws std::runtime_error when it cannot be read.
std::string read_file_bytes(const std::filesystem::path& file);

// A regular file opened for reading in chunks; throws std::runtime_error naming the file when it cannot
// be opened, is no regular file or cannot be read.
class FileReader {
public:
    explicit FileReader(const std::filesystem::path& file);
    ~FileReader();
    FileReader(const FileReader&) = delete;
    FileReader& operator=(const FileReader&) = delete;

    // Up to `size` bytes into `buffer`; 0 at the end of the file.
    std::size_t read(char* buffer, std::size_t size);
    // The size the file had when it was opened.
    std::uint64_t size() const;
    int fd() const { return m_fd; }
    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
    int m_fd = -1;
    std::uint64_t m_size = 0;
};

// Puts `bytes` at `target`. replace=false fails (std::runtime_error) when `target` exists, also when
// another process creates it at the same moment.
void place_bytes(const std::filesystem::path& target, const std::string& bytes, bool replace);

// Copies `source` to `target` in chunks, keeping its access and modification times and its permission
// bits; same `replace` rule. The copy is on disk (fsync) before it takes the final name.
void place_copy(const std::filesystem::path& source, const std::filesystem::path& target, bool replace);

// Puts what `read_chunk` yields at `target`: it is called with a buffer and its size until it returns 0
// (it throws to give up; the temporary file is then removed). `mtime`, when given, becomes the file's
// modification time. Same `replace` rule.
using ChunkReader = std::function<std::size_t(char* buffer, std::size_t size)>;
void place_stream(const std::filesystem::path& target, const ChunkReader& read_chunk, bool replace,
                  std::optional<std::time_t> mtime = std::nullopt);

// Replaces a file the user may have set up: through a symbolic link the link's target is rewritten and
// the link kept; an existing file keeps its permission bits, a new one gets 0666 less the umask. The
// bytes appear whole or not at all, as with place_bytes.
void rewrite_user_file(const std::filesystem::path& file, const std::string& bytes);

// What the place_* calls throw when `target` is taken and they may not replace it.
class FileExists : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Puts the file `source`, which the caller gives up, at `target` without copying its bytes where the
// file system allows: a hard link (replace=false, same rule as above) or a rename (replace=true), after
// its bytes are on disk; across file systems a chunked copy as place_copy. The placed file gets `mode`.
// The caller must not change the file afterwards; it may remove its own name when it still exists.
void place_handed_over(const std::filesystem::path& source, const std::filesystem::path& target, bool replace,
                       mode_t mode = 0644);

// Like place_bytes with replace, the file readable by its owner only (mode 0600).
void place_private_bytes(const std::filesystem::path& target, const std::string& bytes);

// Hidden temporary files are named ".NAME.<pid>.XXXXXX" (the writer's process id, then mkstemp's six
// characters): the final name, or what they hold, and who writes them.
std::string temporary_name_prefix(const std::string& name);
// Removes from `folder` the temporary files of that pattern whose writer no longer runs, or that are
// older than a day (a reused process id cannot keep one for ever); returns what it removed. Files of
// any other name are never touched.
std::vector<std::filesystem::path> remove_abandoned_temporaries(const std::filesystem::path& folder);

// Whether `inner` lies inside `outer` (or is it, with or_same), compared by whole path components as
// written: normalise or resolve both first.
bool lies_within(const std::filesystem::path& inner, const std::filesystem::path& outer, bool or_same = true);

// The extension of a path's last component from its last "." on, case kept; a dot that only leads the
// component does not count. Empty when there is none.
std::string file_extension(const std::string& file_path);

}  // namespace store_files
