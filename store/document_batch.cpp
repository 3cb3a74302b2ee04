/*
 * Stages each imported document's bytes into a temporary file made by mkstemp beside its final
 * name, so that commit can place them all at once. Each Staged entry keeps its open descriptor
 * until commit or clear. commit first tries commit_together when the store has a storage folder.
 * That path links every temporary to its target, syncs the folder once and inserts all rows in one
 * call. If it throws, commit_one_by_one hands each temporary to the database's single add instead.
 * clear runs after commit and in the destructor, closing descriptors and unlinking temporary
 * names.
 */
#include "store/document_batch.h"

#include "store/paths.h"
#include "store/storage_options.h"
#include "store/store_files.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {
// Takes the errno the caller saved, so calls made in between cannot change the message.
std::runtime_error os_error(const std::string& what, const fs::path& file, int err)
{
    return std::runtime_error(what + " " + file.string() + ": " + std::strerror(err));
}

// write may take only part of the bytes, for example 6 of 10 MiB; the loop drops what was written
// and asks again, and an interrupted call is simply retried.
void write_all(int fd, std::string_view bytes, const fs::path& file)
{
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw os_error("cannot write", file, errno);
        bytes.remove_prefix(static_cast<size_t>(n));
    }
}

// Syncing the folder makes the new link names themselves durable; errno is saved before close,
// which could overwrite it.
void sync_folder(const fs::path& folder)
{
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0) {
        const int err = errno;
        if (fd >= 0)
            ::close(fd);
        throw os_error("cannot sync the folder", folder, err);
    }
    ::close(fd);
}
}  // namespace

DocumentBatch::DocumentBatch(DocumentDatabase& db) : m_db(db) {}

DocumentBatch::~DocumentBatch()
{
    clear();
}

// After commit_together the targets keep their data, since link made a second name for each file
// and only the temporary name is removed here.
void DocumentBatch::clear()
{
    for (Staged& staged : m_staged) {
        if (staged.fd >= 0)
            ::close(staged.fd);
        ::unlink(staged.temporary.c_str());
    }
    m_staged.clear();
    m_bytes = 0;
}

void DocumentBatch::stage(PlacedDocument document, const std::string& extension, std::string_view bytes)
{
    const std::optional<fs::path> folder = m_db.storage().storage_folder();
    // Files for the database's own table wait in the private temporary folder until they are read in.
    const fs::path base = folder ? *folder : private_temp_folder();
    const std::string storage_name = document.control_number + extension;
    // The temporary sits in the same folder as the target, which link needs, because it cannot
    // join names across file systems.
    std::string pattern = (base / (store_files::temporary_name_prefix(storage_name) + "XXXXXX")).string();
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0)
        throw os_error("cannot create a temporary file in", base, errno);
    Staged staged{std::move(document), extension, pattern, base / storage_name, fd};
    try {
        // mkstemp creates the file readable by its owner only; 0644 gives the placed file the
        // usual permissions.
        if (::fchmod(fd, 0644) != 0)
            throw os_error("cannot write", staged.temporary, errno);
        write_all(fd, bytes, staged.temporary);
        // Writeback starts now, while the caller fetches the next file; commit() then waits for less.
        ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    } catch (...) {
        ::close(fd);
        ::unlink(staged.temporary.c_str());
        throw;
    }
    // Counted only after every step succeeded, so a throw leaves size and staged_bytes unchanged.
    m_bytes += bytes.size();
    m_staged.push_back(std::move(staged));
}

std::vector<std::optional<std::int64_t>> DocumentBatch::commit()
{
    if (m_staged.empty())
        return {};
    std::vector<std::optional<std::int64_t>> ids;
    if (m_db.storage().storage_folder()) {
        try {
            ids = commit_together();
        } catch (const std::exception& e) {
            std::cout << "Error adding the batch of " << m_staged.size() << " documents, adding each on its own: "
                      << e.what() << std::endl;
        }
    }
    // Also reached when the store has no storage folder, since a batch of links needs one.
    if (ids.empty())
        ids = commit_one_by_one();
    // Runs after either path, so the batch is empty and the temporary names are gone.
    clear();
    return ids;
}

std::vector<std::optional<std::int64_t>> DocumentBatch::commit_together()
{
    // Targets linked so far; on any failure they are unlinked again, leaving the temporaries
    // intact for the one-by-one fallback.
    std::vector<fs::path> placed;
    try {
        // The bytes of every file on disk before any name of the storage folder points at one.
        for (const Staged& staged : m_staged)
            if (::fdatasync(staged.fd) != 0)
                throw os_error("cannot write", staged.temporary, errno);
        std::vector<PlacedDocument> documents;
        for (const Staged& staged : m_staged) {
            // link() never replaces: a name taken meanwhile fails the batch.
            if (::link(staged.temporary.c_str(), staged.target.c_str()) != 0)
                throw os_error("cannot create", staged.target, errno);
            placed.push_back(staged.target);
            documents.push_back(staged.document);
            documents.back().file_path = staged.target.string();
        }
        // One sync serves the whole batch because every target shares the same base folder.
        sync_folder(m_staged.front().target.parent_path());
        const std::vector<std::int64_t> new_ids = m_db.insert_placed_documents(documents);
        return std::vector<std::optional<std::int64_t>>(new_ids.begin(), new_ids.end());
    } catch (...) {
        for (const fs::path& file : placed)
            ::unlink(file.c_str());
        throw;
    }
}

std::vector<std::optional<std::int64_t>> DocumentBatch::commit_one_by_one()
{
    std::vector<std::optional<std::int64_t>> ids;
    // Each descriptor is closed before its temporary is handed over; a refused add pushes nullopt,
    // so the ids keep the staging order.
    for (Staged& staged : m_staged) {
        ::close(staged.fd);
        staged.fd = -1;
        const PlacedDocument& document = staged.document;
        const std::optional<std::int64_t> id = m_db.add_document({.name = document.name,
                                                                  .control_number = document.control_number,
                                                                  .category = document.category,
                                                                  .date = document.date,
                                                                  .content = HandedOverFile{staged.temporary},
                                                                  .extension = staged.extension,
                                                                  .document_type = document.document_type})
                                                      .id;
        // The mail record is written only once the document has an id, and a failure there is
        // logged without undoing the document.
        if (id && document.mail) {
            try {
                m_db.record_mail_attachment(*document.mail, document.mail_number, document.control_number);
            } catch (const std::exception& e) {
                std::cout << "Error recording the mail attachment of " << document.control_number << ": " << e.what()
                          << std::endl;
            }
        }
        ids.push_back(id);
    }
    return ids;
}
