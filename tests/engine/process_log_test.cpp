/*
 * Checks that format_log_line writes the time with comma-separated, zero-padded milliseconds, the
 * level and the message, joined by " - ", with critical shown as ERROR and debug giving nothing.
 */
#include "desktop/engine/tasks/process_log.h"

#include <gtest/gtest.h>

TEST(ProcessLog, LineHoldsTimeWithMillisecondsLevelAndMessage)
{
    const QDateTime when(QDate(2026, 1, 31), QTime(9, 15, 2, 37));
    EXPECT_EQ(format_log_line(QtInfoMsg, "Tesseract path set to: /x", when),
              "2026-01-31 09:15:02,037 - INFO - Tesseract path set to: /x");
    EXPECT_EQ(format_log_line(QtWarningMsg, "w", when), "2026-01-31 09:15:02,037 - WARNING - w");
    EXPECT_EQ(format_log_line(QtCriticalMsg, "e", when), "2026-01-31 09:15:02,037 - ERROR - e");
    EXPECT_TRUE(format_log_line(QtDebugMsg, "below INFO", when).isEmpty());
}
