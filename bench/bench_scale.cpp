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
#include <QListWidget>
#include <QProcess>
#include <QRegularExpression>

#include <cstdio>
#include <map>
#include <vector>

namespace {

MailHeader record(int strip, int number)
{
    MailHeader header;
    header.From = QStringLiteral(" Sender %1 <sender%1@example.org>").arg(number % 97);
    header.Subject = QStringLiteral(" Message %1 of account %2 about something").arg(number).arg(strip);
    header.Date = QStringLiteral(" Tue, 15 Oct 2002 10:%1:30 +0700").arg(10 + number % 50);
    header.Body = QStringLiteral("+OK\r\nFrom:") + header.From + QStringLiteral("\r\nSubject:")
        + header.Subject + QStringLiteral("\r\nDate:") + header.Date
        + QStringLiteral(
            "\r\nTo: reader@example.net\r\n\r\nFirst line of the text.\r\nSecond line.\r\n.\r\n");
    return header;
}

int runOne(int records)
{
    ManualPeriodicTimer periodic;
    MailWindowServices services;
    services.periodicTimer = &periodic;
    services.isDialUpConnected = [] { return true; };
    services.hangUpDialUp = [] { return 0; };
    services.endProgram = [] {};
    frmMail window(services);
    window.show();
    for (int s = 0; s < 6; ++s) {
        PopCtrl *strip = window.mail(s);
        strip->setAccountName(QStringLiteral("Account %1").arg(s));
        QVector<MailHeader> &messages = strip->session()->Messages;
        messages.resize(records + 1);
        for (int m = 1; m <= records; ++m)
            messages[m] = record(s, m);
        strip->setTotalMails(qint16(records));
    }
    QApplication::processEvents();

    const long rssBefore = bench::currentRssKiB();
    const double cpu0 = bench::cpuSeconds();
    const double wall0 = bench::wallSeconds();
    window.cmdViewMails_Click();
    QApplication::processEvents(); // the list lays itself out and paints
    const double wall = bench::wallSeconds() - wall0;
    const double cpu = bench::cpuSeconds() - cpu0;
    const long peak = bench::peakRssKiB();
    const int rows = window.lstMails->count();
    const int expectedRows = 2 + 6 + 6 * records;
    std::printf("RESULT records=%d rows=%d wall=%.6f cpu=%.6f before=%ld peak=%ld\n", records, rows, wall,
        cpu, rssBefore, peak);
    std::fflush(stdout);
    return rows == expectedRows ? 0 : 1;
}

struct Figures
{
    std::vector<double> wall, cpu, peak, growth;
};

} // namespace

int main(int argc, char *argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    const qsizetype recordsArg = args.indexOf(QStringLiteral("--records"));
    if (recordsArg > 0 && recordsArg + 1 < args.size())
        return runOne(args[recordsArg + 1].toInt());

    int runs = 3;
    const qsizetype runsArg = args.indexOf(QStringLiteral("--runs"));
    if (runsArg > 0 && runsArg + 1 < args.size())
        runs = std::max(1, args[runsArg + 1].toInt());
    const int sizes[] = { 500, 5000 };
    std::map<int, Figures> figures;
    const QRegularExpression re(QStringLiteral(
        "RESULT records=(\\d+) rows=(\\d+) wall=([0-9.]+) cpu=([0-9.]+) before=(\\d+) peak=(\\d+)"));
    for (int run = 0; run < runs; ++run) {
        for (int size : sizes) {
            QProcess child;
            child.start(QCoreApplication::applicationFilePath(),
                { QStringLiteral("--records"), QString::number(size) });
            if (!child.waitForFinished(600000) || child.exitCode() != 0) {
                std::fprintf(stderr, "bench_scale: the run with %d records failed\n%s\n", size,
                    child.readAllStandardError().constData());
                return 1;
            }
            const auto match = re.match(QString::fromLatin1(child.readAllStandardOutput()));
            if (!match.hasMatch())
                return 1;
            Figures &f = figures[size];
            f.wall.push_back(match.captured(3).toDouble());
            f.cpu.push_back(match.captured(4).toDouble());
            f.peak.push_back(match.captured(6).toDouble() / 1024.0);
            f.growth.push_back((match.captured(6).toDouble() - match.captured(5).toDouble()) / 1024.0);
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
    const Figures &small = figures[500], &large = figures[5000];
    const double timeRatio = bench::median(large.wall) / bench::median(small.wall);
    const double cpuRatio = bench::median(large.cpu) / bench::median(small.cpu);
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
