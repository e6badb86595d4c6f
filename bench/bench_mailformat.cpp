// Decoding cost of the mail list: for each of 30,000 TOP records, the From,
// Subject and Date fields cut from the record and decoded, as the list does
// when it opens. The records mix what mailboxes hold: plain ASCII, encoded
// words in UTF-8 and Latin-1, raw 8-bit text, folded fields, long DKIM
// signatures above the fields.
//   bench_mailformat [records] [runs]     default 30000 and 5
#include "benchutil.h"
#include "mailformat.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QList>

#include <cstdio>
#include <vector>

namespace {

// Builds a record shaped like a TOP reply: a "+OK" status line, trace fields and a long folded
// DKIM signature, then From, To, Subject and Date, a short body and the closing "." line. n % 5
// picks the From/Subject kind: 0 plain ASCII, 1 UTF-8 encoded words, 2 a raw 8-bit quoted name
// with folded ISO-8859-1 words, 3 raw UTF-8 bytes, 4 windows-1252 words. For example, n = 7 takes
// case 2.
QByteArray makeRecord(int n)
{
    QByteArray from;
    QByteArray subject;
    switch (n % 5) {
    case 0:
        from = "Ann Example <ann" + QByteArray::number(n) + "@example.org>";
        subject = "Weekly report number " + QByteArray::number(n);
        break;
    case 1:
        from = "=?UTF-8?Q?J=C3=BCrgen_M=C3=BCller?= <jm@example.de>";
        subject = "=?UTF-8?B?8J+OiSBQYXJ0eQ==?= =?UTF-8?B?IHRvbmlnaHQ=?= #" + QByteArray::number(n);
        break;
    case 2:
        from = "\"Doe, J\xe9r\xf4me\" <jd@example.fr>";
        // The CRLF followed by a space folds the Subject onto a second line, so headerField has to
        // join the continuation.
        subject = "=?ISO-8859-1?Q?R=E9union_de?=\r\n =?ISO-8859-1?Q?_l'=E9quipe?= " + QByteArray::number(n);
        break;
    case 3:
        from = "news@example.com";
        subject = "Gr\xc3\xbc\xc3\x9f"
                  "e aus K\xc3\xb6ln, Ausgabe "
            + QByteArray::number(n);
        break;
    default:
        from = "=?windows-1252?Q?Caf=E9_Shop?= <shop@example.net>";
        subject = "=?windows-1252?Q?=93Offer=94_=80_" + QByteArray::number(n) + "?=";
        break;
    }
    // The octet count ranges from 2000 to 2699 (2000 + n % 700). Nothing below reads it.
    QByteArray record = "+OK " + QByteArray::number(2000 + n % 700) + " octets\r\n";
    record += "Return-Path: <bounce@example.org>\r\n"
              "Received: from mx.example.org (mx.example.org [192.0.2.1])\r\n"
              "\tby pop.example.net with ESMTPS id 4711; Mon, 3 Mar 2025 10:00:01 +0100\r\n"
              "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=example.org; s=mail;\r\n"
              "\th=From:Date:Subject:Message-ID:To:MIME-Version:Content-Type;\r\n"
              "\tbh=47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=;\r\n"
              "\tb=dGhpcyBpcyBub3QgYSByZWFsIHNpZ25hdHVyZSBidXQgaXQgaXMgYXMgbG9uZyBhcyBvbmUgdXN1YWxs\r\n"
              "\t eSBpcyBpbiB0aGUgaGVhZGVyIGJsb2NrIG9mIGEgbWFpbCBmcm9tIGEgbGFyZ2UgcHJvdmlkZXI=\r\n";
    record += "From: " + from + "\r\n";
    record += "To: Bob <bob@example.com>\r\n";
    record += "Subject: " + subject + "\r\n";
    // Every third record (n % 3 == 0) gets the full date form with weekday and numeric zone. The
    // others get a form without weekday and with a named zone: n = 6 gives the full form, n = 7
    // the short one.
    record += "Date: " + QByteArray(n % 3 == 0 ? "Mon, 3 Mar 2025 10:00:00 +0100" : "3 Mar 2025 10:00 CET")
        + "\r\n";
    record += "Message-ID: <" + QByteArray::number(n)
        + "@example.org>\r\n"
          "MIME-Version: 1.0\r\n"
          "Content-Type: text/plain; charset=utf-8\r\n"
          "\r\n"
          "First line of the body.\r\n"
          "Second line of the body.\r\n"
          ".\r\n";
    return record;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    // The first argument is the record count and the second the number of runs. A non-numeric
    // value converts to 0.
    const int count = args.size() > 1 ? args[1].toInt() : 30000;
    const int runs = args.size() > 2 ? args[2].toInt() : 5;

    // All records are built before any timing, so building them is never measured.
    std::vector<QByteArray> records;
    records.reserve(size_t(count));
    for (int n = 0; n < count; ++n)
        records.push_back(makeRecord(n));

    std::vector<double> cut;
    std::vector<double> decoded;
    // Every result adds to checksum, and checksum is printed at the end, so each call's result is
    // used.
    qsizetype checksum = 0;
    for (int run = 0; run < runs; ++run) {
        // The first pass times cutting only. The second pass times cutting plus decoding, so the
        // difference between their medians is the decoding cost.
        double t0 = bench::cpuSeconds();
        for (const QByteArray &record : records) {
            checksum += MailFormat::headerField(record, "From").size();
            checksum += MailFormat::headerField(record, "Subject").size();
            checksum += MailFormat::headerField(record, "Date").size();
        }
        cut.push_back(bench::cpuSeconds() - t0);

        t0 = bench::cpuSeconds();
        for (const QByteArray &record : records) {
            checksum += MailFormat::decodeSender(MailFormat::headerField(record, "From")).size();
            checksum += MailFormat::decodeSubject(MailFormat::headerField(record, "Subject")).size();
            // isValid() adds 0 or 1, so dates count toward the checksum as well.
            checksum += MailFormat::parseDate(MailFormat::headerField(record, "Date")).isValid();
        }
        decoded.push_back(bench::cpuSeconds() - t0);
    }
    std::printf("[mailformat] %d records, median of %d runs (CPU seconds):\n", count, runs);
    // Per-record microseconds are seconds × 1e6 / count. For example, 0.060 s over 30,000 records
    // is 2.00 us.
    std::printf("  headerField x3 only:                          %.3f s (%.2f us per record)\n",
        bench::median(cut), bench::median(cut) * 1e6 / count);
    std::printf("  headerField + decodeSender/Subject/parseDate: %.3f s (%.2f us per record)\n",
        bench::median(decoded), bench::median(decoded) * 1e6 / count);
    std::printf(
        "  peak RSS %ld KiB (checksum %lld)\n", bench::peakRssKiB(), static_cast<long long>(checksum));
    return 0;
}
