#pragma once
// Catches what a test's code writes to Qt's log and to the error stream, so a test can look for a
// line, or make sure a secret never shows up. Restores the previous handler and stream when it goes.
#include <QString>
#include <QtGlobal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

class CapturedLog {
public:
    CapturedLog()
    {
        {
            std::lock_guard<std::mutex> lock(mutex());
            store().clear();
        }
        m_previous = qInstallMessageHandler(&CapturedLog::handle);
    }
    ~CapturedLog() { qInstallMessageHandler(m_previous); }
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;

    // Every line so far as "category: text".
    std::vector<std::string> lines() const
    {
        std::lock_guard<std::mutex> lock(mutex());
        return store();
    }
    std::string text() const
    {
        std::string all;
        for (const std::string& line : lines())
            all += line + "\n";
        return all;
    }
    bool contains(const std::string& part) const { return text().find(part) != std::string::npos; }

private:
    static std::mutex& mutex()
    {
        static std::mutex m;
        return m;
    }
    static std::vector<std::string>& store()
    {
        static std::vector<std::string> s;
        return s;
    }
    static void handle(QtMsgType, const QMessageLogContext& context, const QString& message)
    {
        std::lock_guard<std::mutex> lock(mutex());
        store().push_back(std::string(context.category ? context.category : "default") + ": " + message.toStdString());
    }
    QtMessageHandler m_previous = nullptr;
};

// Points file descriptor 2 at a file for the object's life (libraries write there directly).
class CapturedStderr {
public:
    CapturedStderr()
    {
        std::fflush(stderr);
        char name[] = "/tmp/quillbox-stderr-XXXXXX";
        m_fd = ::mkstemp(name);
        m_name = name;
        m_saved = ::dup(2);
        ::dup2(m_fd, 2);
    }
    ~CapturedStderr()
    {
        std::fflush(stderr);
        ::dup2(m_saved, 2);
        ::close(m_saved);
        ::close(m_fd);
        ::unlink(m_name.c_str());
    }
    CapturedStderr(const CapturedStderr&) = delete;
    CapturedStderr& operator=(const CapturedStderr&) = delete;

    std::string text() const
    {
        std::fflush(stderr);
        std::string all;
        char buffer[4096];
        ssize_t n = 0;
        for (off_t at = 0; (n = ::pread(m_fd, buffer, sizeof(buffer), at)) > 0; at += n)
            all.append(buffer, static_cast<size_t>(n));
        return all;
    }

private:
    int m_fd = -1;
    int m_saved = -1;
    std::string m_name;
};

// Sets an environment variable for the object's life.
class ScopedEnvironment {
public:
    ScopedEnvironment(const char* name, const std::string& value) : m_name(name)
    {
        if (const char* old = std::getenv(name))
            m_old = old;
        else
            m_had_none = true;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnvironment()
    {
        if (m_had_none)
            ::unsetenv(m_name.c_str());
        else
            ::setenv(m_name.c_str(), m_old.c_str(), 1);
    }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    std::string m_name;
    std::string m_old;
    bool m_had_none = false;
};
