#include "store/store_files.h"

#include "store/paths.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace store_files {
namespace {

std::runtime_error os_error(const std::string& what, const fs::path& file, int err)
{
    return std::runtime_error(what + " " + file.string() + ": " + std::strerror(err));
}

void write_all(int fd, const std::string& bytes, const std::string& temp_name)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            const int err = errno;
            ::close(fd);
            ::unlink(temp_name.c_str());
            throw os_error("cannot write", temp_name, err);
        }
        done += static_cast<std::size_t>(n);
    }
}

// Writes a hidden temporary file beside `target`, applies the source's times when given, then moves it
// into place: rename() when replacing, link() otherwise (link fails with EEXIST, never overwrites).
void place(const fs::path& target, const std::string& bytes, bool replace, const struct stat* times,
           mode_t mode = 0644)
{
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    std::string temp_name = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
    const int fd = ::mkstemp(temp_name.data());
    if (fd < 0)
        throw os_error("cannot create a temporary file beside", target, errno);
    write_all(fd, bytes, temp_name);
    ::fchmod(fd, mode);
    if (times) {
        const struct timespec ts[2] = {times->st_atim, times->st_mtim};
        ::futimens(fd, ts);
    }
    // On disk before the rename, so a crash cannot leave an empty file under the final name.
    if (::fsync(fd) != 0) {
        const int err = errno;
        ::close(fd);
        ::unlink(temp_name.c_str());
        throw os_error("cannot write", target, err);
    }
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(temp_name.c_str());
        throw os_error("cannot write", target, err);
    }
    if (replace) {
        if (::rename(temp_name.c_str(), target.c_str()) != 0) {
            const int err = errno;
            ::unlink(temp_name.c_str());
            throw os_error("cannot move into place", target, err);
        }
        return;
    }
    if (::link(temp_name.c_str(), target.c_str()) == 0) {
        ::unlink(temp_name.c_str());
        return;
    }
    int err = errno;
    // File systems without hard links: the kernel's no-replace rename gives the same guarantee.
    if (err != EEXIST && ::renameat2(AT_FDCWD, temp_name.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0)
        return;
    if (err != EEXIST)
        err = errno;
    ::unlink(temp_name.c_str());
    throw os_error(err == EEXIST ? "a file already exists at" : "cannot create", target, err);
}

}  // namespace

std::string read_file_bytes(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot open " + file.string());
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad())
        throw std::runtime_error("cannot read " + file.string());
    return bytes;
}

void place_bytes(const fs::path& target, const std::string& bytes, bool replace)
{
    place(target, bytes, replace, nullptr);
}

void place_copy(const fs::path& source, const fs::path& target, bool replace)
{
    struct stat st {};
    if (::stat(source.c_str(), &st) != 0)
        throw os_error("cannot read", source, errno);
    if (!S_ISREG(st.st_mode))
        throw std::runtime_error("not a file: " + source.string());
    place(target, read_file_bytes(source), replace, &st);
}

void place_private_bytes(const fs::path& target, const std::string& bytes)
{
    place(target, bytes, /*replace=*/true, nullptr, 0600);
}

std::string file_extension(const std::string& file_path)
{
    const std::size_t slash = file_path.find_last_of('/');
    const std::string component = slash == std::string::npos ? file_path : file_path.substr(slash + 1);
    const std::size_t first = component.find_first_not_of('.');
    if (first == std::string::npos)
        return {};
    const std::size_t dot = component.rfind('.');
    if (dot == std::string::npos || dot < first)
        return {};
    return component.substr(dot);
}

}  // namespace store_files
