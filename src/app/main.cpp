#include <QApplication>
#include <QLabel>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Mailvane"));
    QLabel window(QStringLiteral("Mailvane"));
    window.setWindowTitle(QStringLiteral("Mailvane"));
    window.resize(320, 120);
    window.show();
    return app.exec();
}
