// Renders one account strip, named, ticked, with a count in its badge and a
// status line, into a PNG file, so anyone can look at it without a display:
//   render_strip strip.png
// QT_SCALE_FACTOR=3 gives a larger picture.

#include "popctrl.h"

#include <QApplication>
#include <QLineEdit>
#include <QPixmap>

#include <cstdio>

int main(int argc, char *argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const QStringList args = QApplication::arguments();
    if (args.size() != 2) {
        std::fprintf(stderr, "usage: render_strip OUTPUT.png\n");
        return 2;
    }

    PopCtrl strip;
    strip.setAccountName(QStringLiteral("Home mail"));
    strip.setEnabled(1);
    strip.setColor(0x008000); // green, red in the low byte
    strip.setLblMailNo(QStringLiteral("12"));
    strip.setLblInfo(QStringLiteral("Getting messages...."));
    if (auto *number = strip.findChild<QLineEdit *>(QStringLiteral("txtDelNo")))
        number->setText(QStringLiteral("3"));
    strip.show();
    QApplication::processEvents();

    if (!strip.grab().save(args.at(1), "PNG")) {
        std::fprintf(stderr, "render_strip: cannot write %s\n", qPrintable(args.at(1)));
        return 1;
    }
    return 0;
}
