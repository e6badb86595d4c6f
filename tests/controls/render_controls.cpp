// Renders the flat button offscreen to PNG files, for anyone to look at:
//   render_controls <folder>
// Writes faces.png (the 90 by 21 face picture), face0.png to face4.png (each
// face at 90 by 30 with a caption) and buttons.png (the four main-window
// buttons at their own sizes, GO with the default look).
#include "twips.h"
#include "xpcmdbutton.h"
#include "xpfaces.h"

#include <QApplication>
#include <QDir>
#include <QPainter>
#include <QTextStream>

#include <cstdio>

namespace {

bool save(const QImage &image, const QDir &dir, const QString &name)
{
    const QString path = dir.filePath(name);
    if (!image.save(path)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        return false;
    }
    std::printf("%s\n", qPrintable(path));
    return true;
}

} // namespace

int main(int argc, char *argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: render_controls <folder>\n");
        return 2;
    }
    QDir dir(QString::fromLocal8Bit(argv[1]));
    if (!dir.mkpath(QStringLiteral("."))) {
        std::fprintf(stderr, "cannot create %s\n", argv[1]);
        return 1;
    }
    bool ok = save(XpFaces::picture(), dir, QStringLiteral("faces.png"));

    const QFont buttonFont = windowsFont(QStringLiteral("Arial"), 13.248, true);
    QWidget host;
    host.resize(560, 120);
    host.show();
    const QStringList faceNames { "resting", "pressed", "disabled", "hover", "default" };
    for (int cell = 0; cell < XpFaces::CellCount; ++cell) {
        xpcmdbutton button(&host);
        button.setGeometry(0, 0, 90, 30);
        button.setFont(buttonFont);
        button.setCaption(faceNames.at(cell));
        button.setEnabled(cell != XpFaces::Disabled);
        // Shown first, so that no pending resize repaints the resting face.
        button.show();
        button.PaintFace(qint16(cell));
        ok = save(button.grab().toImage(), dir, QStringLiteral("face%1.png").arg(cell)) && ok;
    }

    // The four buttons of the main window, at their places' sizes.
    struct ButtonLook
    {
        const char *caption;
        int width;
        int height;
        qint32 state;
    };
    const ButtonLook looks[] = { { "&GO", 1925, 484, 1 }, { "Stop", 1859, 484, 0 },
        { "View Mails", 1793, 484, 0 }, { "Close List", 1859, 429, 0 } };
    QImage strip(560, 60, QImage::Format_RGB32);
    strip.fill(host.palette().color(QPalette::Window));
    QPainter painter(&strip);
    int x = 8;
    for (const ButtonLook &look : looks) {
        xpcmdbutton button(&host);
        button.setGeometry(0, 0, twipsToPixels(look.width), twipsToPixels(look.height));
        button.setFont(buttonFont);
        button.setCaption(QString::fromLatin1(look.caption));
        button.setState(look.state);
        button.show();
        painter.drawImage(x, 8, button.grab().toImage());
        x += button.width() + 8;
    }
    painter.end();
    ok = save(strip, dir, QStringLiteral("buttons.png")) && ok;
    return ok ? 0 : 1;
}
