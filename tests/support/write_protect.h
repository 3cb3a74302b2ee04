#pragma once
// Makes a file impossible to write for this process while the object lives: mode 0444 for an ordinary
// user, the immutable attribute for root (whom modes do not stop). supported() is false where neither
// works (a file system without the attribute).
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

class WriteProtect {
public:
    explicit WriteProtect(std::filesystem::path file) : m_file(std::move(file)) { m_protected = set(true); }
    ~WriteProtect() { release(); }
    WriteProtect(const WriteProtect&) = delete;
    WriteProtect& operator=(const WriteProtect&) = delete;

    bool supported() const { return m_protected; }
    void release()
    {
        if (m_protected)
            set(false);
        m_protected = false;
    }

private:
    bool set(bool on)
    {
        if (::geteuid() != 0)
            return ::chmod(m_file.c_str(), on ? 0444 : 0644) == 0 && (!on || ::access(m_file.c_str(), W_OK) != 0);
        const int fd = ::open(m_file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return false;
        int flags = 0;
        bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        ::close(fd);
        return done;
    }

    std::filesystem::path m_file;
    bool m_protected = false;
};
