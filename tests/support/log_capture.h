#pragma once
// Records the Qt log messages of one category while it lives ("LEVEL message" each); the messages of
// other categories go on to the handler that was installed before.
#include <QString>
#include <QStringList>
#include <QtGlobal>
#include <string>

class LogCapture {
public:
    explicit LogCapture(std::string category) : m_category(std::move(category))
    {
        s_current = this;
        m_previous = qInstallMessageHandler(&LogCapture::handle);
    }
    ~LogCapture()
    {
        qInstallMessageHandler(m_previous);
        s_current = nullptr;
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    QStringList lines;

private:
    static void handle(QtMsgType type, const QMessageLogContext& context, const QString& message)
    {
        LogCapture* self = s_current;
        if (self && context.category && self->m_category == context.category) {
            const char* level = type == QtInfoMsg ? "INFO" : type == QtWarningMsg ? "WARNING"
                                : type == QtCriticalMsg ? "ERROR" : "DEBUG";
            self->lines << QString::fromLatin1(level) + QLatin1Char(' ') + message;
        } else if (self && self->m_previous) {
            self->m_previous(type, context, message);
        }
    }

    std::string m_category;
    QtMessageHandler m_previous = nullptr;
    static inline LogCapture* s_current = nullptr;
};
