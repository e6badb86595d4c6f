// Writes the program's icon as PNG files of the sizes desktops use, for
// installing under share/icons/hicolor.
#include "appicon.h"

#include <QDir>
#include <QGuiApplication>
#include <QImage>

#include <cstdio>

int main(int argc, char *argv[])
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_icons OUTPUT_FOLDER\n");
        return 2;
    }
    // Runs during the build, where no display may exist.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const QString out = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(out);
    for (int size : { 16, 22, 24, 32, 48, 64, 128, 256 }) {
        const QImage image = paintAppIcon(size);
        const QString file = QStringLiteral("%1/mailvane-%2.png").arg(out).arg(size);
        if (image.size() != QSize(size, size) || !image.save(file)) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(file));
            return 1;
        }
    }
    return 0;
}
