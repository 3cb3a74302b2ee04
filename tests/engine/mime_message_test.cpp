/*
 * Checks MimeMessage against raw messages built with the sample helpers. The tests cover the file
 * name of each leaf part, decoded part contents, header lookup and unfolding, the Date header's
 * calendar day, and the free function decode_encoded_words. Each test builds text with message(),
 * text_part(), pdf_part() or attached_message() and compares the parser's per-part lists with
 * expected values. Input that is not a message must throw MimeError.
 */
#include "desktop/engine/mail/mime_message.h"
#include "tests/support/mail_samples.h"

#include <gtest/gtest.h>

using namespace mail_samples;

namespace {
// Builds a message with one attachment from the given Content-Type and Content-Disposition lines
// and returns that part's file name; the size check records a failure on any other part count, and
// an empty list returns nullopt instead of indexing past the end.
std::optional<std::string> only_file_name(const std::string& type_line, const std::string& disposition_line)
{
    const MimeMessage parsed(message("Subject: x\r\n", {pdf_part(type_line, disposition_line, "data")}));
    EXPECT_EQ(parsed.part_file_names().size(), 1u);
    return parsed.part_file_names().empty() ? std::nullopt : parsed.part_file_names()[0];
}
}  // namespace

TEST(MimeMessage, FileNameComesFromDispositionThenTypeWithRfc2231DecodedAndRfc2047Kept)
{
    struct Case {
        const char* type_line;
        const char* disposition_line;
        std::optional<std::string> expected;
    };
    // The rows show the precedence: the disposition's filename beats the type's name, and the
    // type's name is used when the disposition is inline or absent. A filename* value is
    // percent-decoded, numbered filename*0 and filename*1 pieces are joined in order, and with no
    // name anywhere the result is nullopt.
    const Case cases[] = {
        {"application/pdf", "attachment; filename=\"Invoice.PDF\"", "Invoice.PDF"},
        {"application/pdf; name=\"type.pdf\"", "attachment; filename=\"disposition.pdf\"", "disposition.pdf"},
        {"application/pdf; name=\"scan.pdf\"", "inline", "scan.pdf"},
        {"application/pdf; name=\"scan.pdf\"", "", "scan.pdf"},
        {"application/octet-stream", "attachment; filename*=utf-8''r%C3%A9sum%C3%A9.pdf", "r\xC3\xA9sum\xC3\xA9.pdf"},
        {"application/pdf", "attachment; filename*0=\"long-\"; filename*1=\"name.pdf\"", "long-name.pdf"},
        // Encoded words in a file name stay as the sender wrote them.
        {"application/pdf", "attachment; filename=\"=?utf-8?B?w6kucGRm?=\"", "=?utf-8?B?w6kucGRm?="},
        {"application/pdf; name=\"=?utf-8?q?caf=C3=A9?=.pdf\"", "", "=?utf-8?q?caf=C3=A9?=.pdf"},
        {"application/pdf", "attachment", std::nullopt},
        {"application/pdf", "", std::nullopt},
    };
    // The streamed type and disposition lines tell which row failed.
    for (const Case& c : cases)
        EXPECT_EQ(only_file_name(c.type_line, c.disposition_line), c.expected) << c.type_line << " | " << c.disposition_line;
}

TEST(MimeMessage, WalksLeavesDepthFirstIntoAttachedMessagesAndDecodesTransferEncodings)
{
    const std::string first = pdf_bytes("first");
    const std::string inner_pdf = pdf_bytes("inner");
    const std::string last = pdf_bytes("last");
    const std::string inner = message("Subject: forwarded\r\n", {text_part("inner text"),
                                                                 pdf_part("application/pdf", "attachment; filename=inner.pdf", inner_pdf)},
                                      "inner-boundary");
    const std::string outer = message(
        "Subject: outer\r\n",
        {text_part("hello"), pdf_part("application/pdf", "attachment; filename=first.pdf", first),
         attached_message(inner), pdf_part("application/pdf", "attachment; filename=last.pdf", last, true)});
    const MimeMessage parsed(outer);
    // Leaves are listed depth-first: the outer text, first.pdf, then the attached message's own
    // text and inner.pdf, then last.pdf. The attached message adds no entry of its own, so four
    // outer parts give five entries and index 3 is inner.pdf.
    const std::vector<std::optional<std::string>> expected = {std::nullopt, "first.pdf", std::nullopt, "inner.pdf",
                                                              "last.pdf"};
    ASSERT_EQ(parsed.part_file_names(), expected);
    // part_content uses the same indexes as part_file_names and returns the decoded bytes,
    // compared here with the raw pdf_bytes.
    EXPECT_EQ(parsed.part_content(1), first);
    EXPECT_EQ(parsed.part_content(3), inner_pdf);
    EXPECT_EQ(parsed.part_content(4), last);  // quoted-printable
    EXPECT_EQ(parsed.header("Subject"), "outer");
    // An absent header yields nullopt rather than an empty string.
    EXPECT_EQ(parsed.header("X-Missing"), std::nullopt);
}

TEST(MimeMessage, DateIsTheHeadersOwnCalendarDay)
{
    struct Case {
        const char* date_header;
        std::optional<QDate> expected;
    };
    // The day is taken in the header's own offset, not in UTC. For example, 23:30 at -0800 on the
    // 3rd is 07:30 UTC on the 4th, yet the expected day stays the 3rd. An unparseable or missing
    // Date gives nullopt.
    const Case cases[] = {
        {"Date: Mon, 03 Mar 2025 23:30:00 -0800\r\n", QDate(2025, 3, 3)},  // already the 4th in UTC
        {"Date: Tue, 04 Mar 2025 00:15:00 +1300\r\n", QDate(2025, 3, 4)},  // still the 3rd in UTC
        {"Date: not a date at all\r\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        const MimeMessage parsed(message(std::string("Subject: x\r\n") + c.date_header, {text_part("body")}));
        EXPECT_EQ(parsed.date(), c.expected) << c.date_header;
    }
}

TEST(MimeMessage, FoldedHeadersAreUnfolded)
{
    // The continuation line starts with a space; unfolding drops the CRLF and keeps that space, so
    // one blank separates the halves.
    const MimeMessage parsed(message("Subject: first half\r\n second half\r\n", {text_part("body")}));
    EXPECT_EQ(parsed.header("Subject"), "first half second half");
}

TEST(MimeMessage, EncodedWordsDecodeByCharsetWithReplacementForWhatDoesNotDecode)
{
    struct Case {
        const char* raw;
        const char* expected;
    };
    // Text outside encoded words passes through, and the underscore in Q encoding becomes a space.
    // An unknown charset still yields the bytes read as UTF-8, bytes invalid for their charset
    // become the replacement character, a language suffix after * is ignored, and an unknown
    // encoding letter leaves the word as written.
    const Case cases[] = {
        {"plain text / stays", "plain text / stays"},
        // Latin-1 and UTF-8 words joined, the blank between them dropped.
        {"=?iso-8859-1?q?caf=E9?= =?utf-8?b?w6k=?=", "caf\xC3\xA9\xC3\xA9"},
        {"Re: =?UTF-8?Q?r=C3=A9sum=C3=A9_final?= today", "Re: r\xC3\xA9sum\xC3\xA9 final today"},
        // A character split across two words of one charset.
        {"=?utf-8?q?caf=C3?= =?utf-8?q?=A9!?=", "caf\xC3\xA9!"},
        {"=?x-no-such-charset?q?caf=C3=A9?=", "caf\xC3\xA9"},
        {"=?utf-8?q?bad=FFbyte?=", "bad\xEF\xBF\xBD" "byte"},
        {"=?us-ascii?q?8bit=E9?=", "8bit\xEF\xBF\xBD"},
        {"=?utf-8*en?q?with_language?=", "with language"},
        {"=?utf-8?x?not-an-encoding?=", "=?utf-8?x?not-an-encoding?="},
        {"=?koi8-r?b?8NLJ18XU?=", "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(decode_encoded_words(c.raw).toStdString(), c.expected) << c.raw;
}

TEST(MimeMessage, BytesThatAreNoMessageAreRefused)
{
    // Empty input throws MimeError instead of giving a message with no parts.
    EXPECT_THROW(MimeMessage(""), MimeError);
}
