#include "store/settings_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;
using nlohmann::ordered_json;

ordered_json default_settings()
{
    ordered_json settings;
    settings["storage_method"] = "filesystem";
    settings["storage_directory"] = "images";
    settings["db_path"] = "database/documents.db";
    settings["show_disclaimer"] = true;
    settings["tesseract_cmd"] = "";
    return settings;
}

ordered_json get_settings(const fs::path& settings_file)
{
    std::error_code ec;
    if (!fs::exists(settings_file, ec))
        return default_settings();
    try {
        std::ifstream in(settings_file, std::ios::binary);
        if (!in)
            throw std::runtime_error("cannot open " + settings_file.string());
        return ordered_json::parse(in);
    } catch (const std::exception& e) {
        std::cout << "Error loading settings: " << e.what() << std::endl;
        return default_settings();
    }
}

void write_file_atomically(const fs::path& file, const std::string& bytes)
{
    if (file.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(file.parent_path(), ec);
    }
    // Write beside the target, flush it to disk, then rename over the target: a failure at any step
    // leaves the previous file as it was. (QSaveFile reports success after a short buffered write.)
    std::string pattern = (file.has_parent_path() ? file.parent_path() / ("." + file.filename().string())
                                                  : fs::path("." + file.filename().string()))
                              .string() +
                          ".XXXXXX";
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0)
        throw std::runtime_error("cannot create a temporary file beside " + file.string() + ": " + std::strerror(errno));
    auto fail = [&](const std::string& what) {
        const int err = errno;
        ::close(fd);
        ::unlink(pattern.c_str());
        throw std::runtime_error(what + " " + file.string() + ": " + std::strerror(err));
    };
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            fail("cannot write");
        }
        done += static_cast<std::size_t>(n);
    }
    ::fchmod(fd, 0644);
    if (::fsync(fd) != 0)
        fail("cannot flush");
    if (::close(fd) != 0) {
        ::unlink(pattern.c_str());
        throw std::runtime_error("cannot write " + file.string() + ": " + std::strerror(errno));
    }
    if (::rename(pattern.c_str(), file.c_str()) != 0) {
        const int err = errno;
        ::unlink(pattern.c_str());
        throw std::runtime_error("cannot replace " + file.string() + ": " + std::strerror(err));
    }
}

void write_json_file_atomically(const fs::path& file, const ordered_json& value, int indent)
{
    write_file_atomically(file, value.dump(indent, ' ', true, ordered_json::error_handler_t::replace));
}
