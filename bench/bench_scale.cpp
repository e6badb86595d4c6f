// Scale of the mail list: the main window's list opened (View Mails) over
// six strips of 500 and of 5,000 stored records each. Each size runs in a
// child process of its own, so that the peak memory belongs to that size
// alone; the parent alternates the sizes and prints medians and ratios.
#include "benchutil.h"
#include "frmmail.h"
#include "popctrl.h"
#include "popsession.h"
#include "timers.h"

#include <QApplication>
#include <QHash>
#include <QListWidget>
#include <QProcess>

#include <cstdio>
#include <map>
#include <optional>
#include <vector>

namespace {

// A reply to TOP as the records hold it; the same text as in the figures
// taken before records became raw bytes, so that they compare.
QByteArray topReply(int strip, int number)
{
    // Senders repeat every 97 records, so record 100 gets "Sender 3", the same as record 3.
    const QByteArray from = " Sender " + QByteArray::number(number % 97) + " <sender"
        + QByteArray::number(number % 97) + "@example.org>";
    const QByteArray subject = " Message " + QByteArray::number(number) + " of account "
        + QByteArray::number(strip) + " about something";
    // The minute runs from 10 to 59 (10 + number % 50), so every date keeps two digits.
    const QByteArray date = " Tue, 15 Oct 2002 10:" + QByteArray::number(10 + number % 50) + ":30 +0700";
    // Header lines are joined with CRLF, then a blank line and two text lines, and the reply ends
    // with a line holding only ".".
    return "+OK\r\nFrom:" + from + "\r\nSubject:" + subject + "\r\nDate:" + date
        + "\r\nTo: reader@example.net\r\n\r\nFirst line of the text.\r\nSecond line.\r\n.\r\n";
}

MailHeader record(int strip, int number)
{
    MailHeader header;
    // Only the raw reply is stored; the other MailHeader members keep their defaults.
    header.Body = topReply(strip, number);
    return header;
}

// How records were stored before they became raw bytes: the reply and the
// three fields cut from it, each a QString.
struct TextRecord
{
    QString From;
    QString Subject;
    QString Date;
    QString Body;
};

QString cutField(const QString &body, const QString &tag)
{
    const qsizetype at = body.indexOf(tag);
    if (at < 0)
        return QString();
    const qsizetype start = at + tag.size();
    return body.mid(start, body.indexOf(QStringLiteral("\r\n"), start) - start);
}

/// The memory six strips of records take in the former layout, in KiB.
int runTextRecords(int records)
{
    // The vector of six empty strips exists before the first reading, so "stored" counts only the
    // records filled in below.
    std::vector<QVector<TextRecord>> strips(6);
    const long before = bench::currentRssKiB();
    for (int s = 0; s < 6; ++s) {
        // Slot 0 stays empty and records run from 1 to records, the same indexing runOne uses for
        // Messages.
        strips[size_t(s)].resize(records + 1);
        for (int m = 1; m <= records; ++m) {
            TextRecord &r = strips[size_t(s)][m];
            r.Body = QString::fromLatin1(topReply(s, m));
            r.From = cutField(r.Body, QStringLiteral("From:"));
            r.Subject = cutField(r.Body, QStringLiteral("Subject:"));
            r.Date = cutField(r.Body, QStringLiteral("Date:"));
        }
    }
    const long after = bench::currentRssKiB();
    std::printf("RESULT layout=text records=%d stored=%ld\n", records, after - before);
    std::fflush(stdout);
    // The exit code must be 0 for the parent to accept this run, so an empty Subject on the last
    // record fails the child.
    return strips[5][records].Subject.isEmpty() ? 1 : 0;
}

int runOne(int records)
{
    // Stub services keep the window offline: dial-up always reports connected, hanging up returns
    // 0, ending the program does nothing and the periodic timer only fires by hand.
    ManualPeriodicTimer periodic;
    MailWindowServices services;
    services.periodicTimer = &periodic;
    services.isDialUpConnected = [] { return true; };
    services.hangUpDialUp = [] { return 0; };
    services.endProgram = [] {};
    frmMail window(services);
    window.show();
    QApplication::processEvents();
    // Taken after the window is shown and has handled its events, so "stored" (rssBefore -
    // rssEmpty) holds only the records added to the strips.
    const long rssEmpty = bench::currentRssKiB();
    for (int s = 0; s < 6; ++s) {
        PopCtrl *strip = window.mail(s);
        strip->setAccountName(QStringLiteral("Account %1").arg(s));
        QVector<MailHeader> &messages = strip->session()->Messages;
        messages.resize(records + 1);
        for (int m = 1; m <= records; ++m)
            messages[m] = record(s, m);
        // The count goes through qint16, which holds both sizes used here (500 and 5,000).
        strip->setTotalMails(qint16(records));
    }
    QApplication::processEvents();

    const long rssBefore = bench::currentRssKiB();
    const double cpu0 = bench::cpuSeconds();
    const double wall0 = bench::wallSeconds();
    // The timed span covers the click and the event pass after it, so layout and painting count.
    window.cmdViewMails_Click();
    QApplication::processEvents(); // the list lays itself out and paints
    const double wall = bench::wallSeconds() - wall0;
    const double cpu = bench::cpuSeconds() - cpu0;
    // The peak is process-wide; with one size per child it belongs to this size alone.
    const long peak = bench::peakRssKiB();
    const int rows = window.lstMails->count();
    // 500 records give 3,008 rows and 5,000 give 30,008. Any other count exits 1, which makes the
    // parent stop.
    const int expectedRows = 2 + 6 + 6 * records;
    std::printf("RESULT layout=bytes records=%d rows=%d wall=%.6f cpu=%.6f before=%ld peak=%ld stored=%ld\n",
        records, rows, wall, cpu, rssBefore, peak, rssBefore - rssEmpty);
    std::fflush(stdout);
    return rows == expectedRows ? 0 : 1;
}

struct Figures
{
    // One entry per run. The parent divides peak, growth, stored and textStored by 1024, so they
    // are in MiB.
    std::vector<double> wall, cpu, peak, growth, stored, textStored;
};

/// key=value pairs of a child's RESULT line.
QHash<QString, QString> resultOf(const QByteArray &output)
{
    QHash<QString, QString> values;
    for (const QByteArray &line : output.split('\n')) {
        if (!line.startsWith("RESULT "))
            continue;
        // mid(7) drops "RESULT ". Pairs without "=", or with an empty key, are skipped, and a
        // later RESULT line overwrites keys from an earlier one.
        for (const QByteArray &pair : line.mid(7).split(' ')) {
            const qsizetype eq = pair.indexOf('=');
            if (eq > 0)
                values.insert(QString::fromLatin1(pair.left(eq)), QString::fromLatin1(pair.mid(eq + 1)));
        }
    }
    return values;
}

} // namespace

int main(int argc, char *argv[])
{
    // Without a display set, Qt draws offscreen, so the window needs no screen.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    const qsizetype recordsArg = args.indexOf(QStringLiteral("--records"));
    // Index 0 is the program itself, so a match there is not taken. With --records the process is
    // a child and runs one measurement.
    if (recordsArg > 0 && recordsArg + 1 < args.size()) {
        const int records = args[recordsArg + 1].toInt();
        return args.contains(QStringLiteral("--text-records")) ? runTextRecords(records) : runOne(records);
    }

    int runs = 3;
    const qsizetype runsArg = args.indexOf(QStringLiteral("--runs"));
    if (runsArg > 0 && runsArg + 1 < args.size())
        runs = std::max(1, args[runsArg + 1].toInt());
    const int sizes[] = { 500, 5000 };
    std::map<int, Figures> figures;
    auto runChild = [](const QStringList &childArgs) -> std::optional<QHash<QString, QString>> {
        QProcess child;
        // The child is this same executable, run with the child arguments.
        child.start(QCoreApplication::applicationFilePath(), childArgs);
        // The wait is 600,000 ms, ten minutes. A timeout or a nonzero exit prints the child's
        // stderr and ends the parent with 1.
        if (!child.waitForFinished(600000) || child.exitCode() != 0) {
            std::fprintf(stderr, "bench_scale: the run %s failed\n%s\n", qPrintable(childArgs.join(u' ')),
                child.readAllStandardError().constData());
            return std::nullopt;
        }
        const auto values = resultOf(child.readAllStandardOutput());
        // A child that exited 0 but printed no RESULT line also counts as failed.
        if (values.isEmpty())
            return std::nullopt;
        return values;
    };
    for (int run = 0; run < runs; ++run) {
        for (int size : sizes) {
            const QStringList childArgs { QStringLiteral("--records"), QString::number(size) };
            // In each run the sizes alternate, and each size measures the byte layout and then the
            // text layout.
            const auto bytes = runChild(childArgs);
            const auto text = runChild(childArgs + QStringList { QStringLiteral("--text-records") });
            if (!bytes || !text)
                return 1;
            Figures &f = figures[size];
            f.wall.push_back(bytes->value(QStringLiteral("wall")).toDouble());
            f.cpu.push_back(bytes->value(QStringLiteral("cpu")).toDouble());
            const double peak = bytes->value(QStringLiteral("peak")).toDouble();
            f.peak.push_back(peak / 1024.0);
            // Growth is the peak minus the RSS just before the opening, both in KiB, then
            // converted to MiB.
            f.growth.push_back((peak - bytes->value(QStringLiteral("before")).toDouble()) / 1024.0);
            f.stored.push_back(bytes->value(QStringLiteral("stored")).toDouble() / 1024.0);
            f.textStored.push_back(text->value(QStringLiteral("stored")).toDouble() / 1024.0);
        }
    }
    std::printf("[3] mail list opened over six strips, median of %d runs each:\n", runs);
    for (int size : sizes) {
        const Figures &f = figures[size];
        std::printf(
            "    %5d records a strip: %.3f s wall, %.3f s CPU, peak RSS %.1f MiB (%.1f MiB more than before "
            "the opening)\n",
            size, bench::median(f.wall), bench::median(f.cpu), bench::median(f.peak),
            bench::median(f.growth));
    }
    std::printf("    records held (RSS added while six strips are filled), median of %d:\n", runs);
    for (int size : sizes) {
        const Figures &f = figures[size];
        const double bytes = bench::median(f.stored), text = bench::median(f.textStored);
        // The 0.1 MiB floor keeps the ratio finite when the text layout adds almost nothing.
        std::printf(
            "    %5d records a strip: raw bytes %.1f MiB, as QString fields (the former layout) %.1f MiB:"
            " bytes/text %.2f\n",
            size, bytes, text, bytes / std::max(0.1, text));
    }
    const Figures &small = figures[500], &large = figures[5000];
    // Records grow tenfold from 500 to 5,000, so the 12 limit below allows somewhat more than
    // linear growth.
    const double timeRatio = bench::median(large.wall) / bench::median(small.wall);
    const double cpuRatio = bench::median(large.cpu) / bench::median(small.cpu);
    // As with the bytes/text ratio, small growth is floored at 0.1 MiB; the time ratios have no
    // such floor.
    const double growthRatio = bench::median(large.growth) / std::max(0.1, bench::median(small.growth));
    // CPU time judges the work; wall time on a shared machine also holds
    // whatever else ran meanwhile.
    std::printf(
        "    ratio 5,000/500: CPU %.2f (target <= 12: %s), wall %.2f, memory growth %.2f (target <= 12: %s),"
        " peak RSS %.2f\n",
        cpuRatio, cpuRatio <= 12 ? "met" : "MISSED", timeRatio, growthRatio,
        growthRatio <= 12 ? "met" : "MISSED", bench::median(large.peak) / bench::median(small.peak));
    std::fflush(stdout);
    return 0;
}
