/*
 * Wraps libzip so that the rest of the program can write and read ZIP archives without handling
 * its raw handles. ZipWriter opens the target with create and truncate flags and queues one file
 * source for each add_file. close() then writes the whole archive, except that an archive with no
 * entries is written directly as a bare end record. ZipReader opens the archive read-only with
 * consistency checks, reports each entry's name, size, time and kind, and extract streams one
 * entry through store_files::place_stream while counting the real bytes against a limit. Each
 * class keeps its libzip handle in a private Impl whose destructor discards an archive that is
 * still open.
 */
#include "store/zip_archive.h"

#include "store/store_files.h"

#include <zip.h>

#include <stdexcept>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

// zip_open returns no handle on failure, so zip_strerror cannot be used there. This builds the
// message from the bare code instead, and finalises the error struct only after its text has been
// copied into the string.
std::string error_text(int code)
{
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return text;
}

// The writer and the reader differ only in the flags they pass. A null result becomes a
// runtime_error naming the path and libzip's reason, so callers never receive a null handle.
zip_t* open_archive(const fs::path& path, int flags)
{
    int code = 0;
    zip_t* archive = zip_open(path.c_str(), flags, &code);
    if (!archive)
        throw std::runtime_error("cannot open " + path.string() + ": " + error_text(code));
    return archive;
}

}  // namespace

// A non-null archive means the writer is still open. close() sets it to null after writing, so the
// destructor's zip_discard runs only for an archive that was never closed or whose close failed.
struct ZipWriter::Impl {
    zip_t* archive = nullptr;
    ~Impl()
    {
        if (archive)
            zip_discard(archive);
    }
    // Reads the last error recorded on the handle, so it is usable only while archive is non-null.
    std::string error() const { return zip_strerror(archive); }
};

ZipWriter::ZipWriter(const fs::path& archive_path) : m_impl(std::make_unique<Impl>()), m_path(archive_path)
{
    // With ZIP_TRUNCATE, libzip starts from an empty archive even when a file already exists at
    // the path.
    m_impl->archive = open_archive(archive_path, ZIP_CREATE | ZIP_TRUNCATE);
}

ZipWriter::~ZipWriter() = default;

void ZipWriter::add_file(const fs::path& file, const std::string& entry_name, int level)
{
    // After close() the handle is null, so adding throws instead of passing null to libzip.
    if (!m_impl->archive)
        throw std::runtime_error("the archive " + m_path.string() + " is already closed");
    zip_t* archive = m_impl->archive;
    // Start 0 and length -1 take the whole file. libzip reads it only when the archive is written,
    // so the file must still exist at close().
    zip_source_t* source = zip_source_file(archive, file.c_str(), 0, -1);
    if (!source)
        throw std::runtime_error("cannot add " + file.string() + ": " + m_impl->error());
    const zip_int64_t index = zip_file_add(archive, entry_name.c_str(), source, ZIP_FL_ENC_UTF_8);
    // When zip_file_add fails it does not take the source, so the source is freed here. After
    // success the archive owns the source.
    if (index < 0) {
        zip_source_free(source);
        throw std::runtime_error("cannot add " + entry_name + ": " + m_impl->error());
    }
    if (zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE,
                                 static_cast<zip_uint32_t>(level)) != 0)
        throw std::runtime_error("cannot compress " + entry_name + ": " + m_impl->error());
    // Counts only entries whose compression was also set. close() uses this count to detect an
    // empty archive.
    ++m_count;
}

void ZipWriter::close()
{
    // A second close() does nothing.
    if (!m_impl->archive)
        return;
    if (m_count == 0) {
        // libzip deletes an archive left without entries at zip_close instead of writing one. An
        // empty archive is the end-of-central-directory record alone: its signature and 18 zero bytes.
        zip_discard(m_impl->archive);
        // Cleared at once so that neither the destructor nor a later close() touches the discarded
        // handle.
        m_impl->archive = nullptr;
        // The record is 4 + 18 = 22 bytes. It is written with replace set, so it overwrites any
        // file already at the path.
        store_files::place_bytes(m_path, std::string("PK\x05\x06", 4) + std::string(18, '\0'), /*replace=*/true);
        return;
    }
    // On failure the handle stays set, so the error text comes from a live handle and the
    // destructor later discards it.
    if (zip_close(m_impl->archive) != 0)
        throw std::runtime_error("cannot write " + m_path.string() + ": " + m_impl->error());
    m_impl->archive = nullptr;
}

struct ZipReader::Impl {
    zip_t* archive = nullptr;
    ~Impl()
    {
        if (archive)
            zip_discard(archive);
    }
    std::string error() const { return zip_strerror(archive); }
};

ZipReader::ZipReader(const fs::path& archive_path) : m_impl(std::make_unique<Impl>()), m_path(archive_path)
{
    // ZIP_CHECKCONS makes libzip check the archive's consistency while opening, so a damaged file
    // fails here rather than at a later read.
    m_impl->archive = open_archive(archive_path, ZIP_RDONLY | ZIP_CHECKCONS);
}

ZipReader::~ZipReader() = default;

std::size_t ZipReader::entry_count() const
{
    // libzip reports an error as a negative count, which is returned here as zero entries.
    const zip_int64_t count = zip_get_num_entries(m_impl->archive, 0);
    return count < 0 ? 0 : static_cast<std::size_t>(count);
}

ZipEntryInfo ZipReader::entry(std::size_t index) const
{
    // zip_stat_init clears the valid flags, so any field libzip did not fill is seen by its
    // missing flag and read as zero.
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(m_impl->archive, index, 0, &st) != 0)
        throw std::runtime_error("cannot read entry " + std::to_string(index) + " of " + m_path.string() + ": " +
                                 m_impl->error());
    ZipEntryInfo entry;
    // A null name becomes an empty string, which the slash check below never treats as a
    // directory.
    entry.name = st.name ? st.name : "";
    entry.size = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
    entry.mtime = (st.valid & ZIP_STAT_MTIME) ? st.mtime : 0;
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    // The kind comes from the external attributes together with the name. For Unix entries the
    // file mode sits in the upper 16 bits.
    if (zip_file_get_external_attributes(m_impl->archive, index, 0, &system, &attributes) != 0)
        throw std::runtime_error("cannot read entry " + entry.name + ": " + m_impl->error());
    const bool slash_at_end = !entry.name.empty() && entry.name.back() == '/';
    // A Unix entry with a non-zero mode is decided by its mode, but a trailing slash still turns a
    // non-link mode into a directory. For example, attributes 0x41ED0000 give mode 0x41ED, octal
    // 040755, which is a directory.
    if (system == ZIP_OPSYS_UNIX && (attributes >> 16) != 0) {
        const mode_t mode = static_cast<mode_t>(attributes >> 16);
        if (S_ISLNK(mode))
            entry.kind = ZipEntryInfo::Kind::Symlink;
        else if (S_ISDIR(mode) || slash_at_end)
            entry.kind = ZipEntryInfo::Kind::Directory;
        else if (S_ISREG(mode))
            entry.kind = ZipEntryInfo::Kind::File;
        else
            entry.kind = ZipEntryInfo::Kind::Other;
    } else if (slash_at_end || (system == ZIP_OPSYS_DOS && (attributes & 0x10))) {
        // Other entries become directories only through a trailing slash or a DOS entry with bit
        // 0x10 set. Every other entry keeps the default File kind, so symlinks are recognised only
        // from Unix modes.
        entry.kind = ZipEntryInfo::Kind::Directory;
    }
    return entry;
}

std::uint64_t ZipReader::extract(std::size_t index, const fs::path& target, std::uint64_t max_bytes) const
{
    // The entry is read first for its name and time, which go into the error messages and onto the
    // placed file.
    const ZipEntryInfo info = entry(index);
    zip_file_t* file = zip_fopen_index(m_impl->archive, index, 0);
    if (!file)
        throw std::runtime_error("cannot read " + info.name + " from " + m_path.string() + ": " + m_impl->error());
    // Closes the libzip file on every exit, including when the read callback or place_stream
    // throws.
    struct Closer {
        zip_file_t* file;
        ~Closer() { zip_fclose(file); }
    } closer{file};
    // Running total shared with the callback and checked after each chunk. With max_bytes 10 and
    // chunks of 8, the second chunk brings the total to 16 and throws.
    std::uint64_t written = 0;
    store_files::place_stream(
        target,
        [&](char* buffer, std::size_t size) {
            // zip_fread returns 0 at the end of the data, and that 0 is passed on unchanged.
            const zip_int64_t n = zip_fread(file, buffer, size);
            if (n < 0)
                throw std::runtime_error("cannot read " + info.name + " from " + m_path.string() + ": " +
                                         zip_file_strerror(file));
            // libzip hands out what the data holds, not what the entry's header states.
            written += static_cast<std::uint64_t>(n);
            if (written > max_bytes)
                throw ZipSizeExceeded(info.name + " in " + m_path.string() + " unpacks to more than " +
                                      std::to_string(max_bytes) + " bytes");
            return static_cast<std::size_t>(n);
        },
        /*replace=*/true, info.mtime ? std::optional<std::time_t>(info.mtime) : std::nullopt);
    // Equals the entry's real unpacked length, not the size its header states.
    return written;
}
