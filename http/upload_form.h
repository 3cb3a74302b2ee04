#pragma once
// A multipart/form-data body as the server read it: text fields in memory, file parts in temporary files.
// The form reader splits the body; UploadFormWriter takes the parts as they arrive, so a large upload is
// never held in memory.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace http {

// The most a phone may send as one photo, to either of the program's phone uploads (413 past it).
inline constexpr std::uintmax_t kPhoneUploadMaxBytes = 50u * 1024 * 1024;

// Writes all of `data` to `fd`, retrying after signals; false (errno set) when a write fails.
bool write_all(int fd, const char* data, std::size_t length);

struct UploadPart {
    std::string value;                    // text fields
    std::optional<std::string> filename;  // set for parts sent with a filename parameter
    std::filesystem::path file;           // the file part's bytes on disk
};

struct UploadForm {
    std::multimap<std::string, UploadPart> parts;
};

// A new temporary file for upload bytes: mode 0600, created exclusively, named ".upload.<pid>.XXXXXX"
// after the writing process (the store's temporary pattern), so a start-up sweep can tell a file whose
// writer was killed from one still being written. The caller closes `fd`; throws std::runtime_error.
struct UploadTempFile {
    std::filesystem::path path;
    int fd = -1;
};
UploadTempFile create_upload_temp_file(const std::filesystem::path& folder);

// Parts named "file" or sent with a file name go to new upload temporary files in `temp_folder`; the
// files are removed when the writer goes.
class UploadFormWriter {
public:
    explicit UploadFormWriter(std::filesystem::path temp_folder);
    ~UploadFormWriter();
    UploadFormWriter(const UploadFormWriter&) = delete;
    UploadFormWriter& operator=(const UploadFormWriter&) = delete;

    // Each returns false when the body cannot be taken further (the read then stops).
    bool begin_part(const std::string& name, const std::string& filename);
    bool append(const char* data, std::size_t length);
    // Whether the part begun last goes to a file (else it is a text field held in memory).
    bool in_file_part() const { return m_fd >= 0; }
    // The form, handed over once, when the whole body was read (`read_ok`) and every write succeeded;
    // none otherwise.
    std::optional<UploadForm> finish(bool read_ok);

private:
    void close_current();

    std::filesystem::path m_folder;
    std::vector<std::filesystem::path> m_files;
    UploadForm m_form;
    UploadPart* m_current = nullptr;
    int m_fd = -1;
    std::uint64_t m_written = 0;    // bytes of the current file part
    std::uint64_t m_flushed = 0;    // of those, how many were sent on their way to the disk
    bool m_failed = false;
};

}  // namespace http
