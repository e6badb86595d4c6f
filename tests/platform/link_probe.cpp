// Prints "online" or "offline" as the program's own probe sees this machine,
// then "dial-up" or "no dial-up", and the interfaces with a default route.
#include "link.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const DialUpLink link;
    std::printf("%s\n%s\n%s\n", link.isOnline() ? "online" : "offline",
        link.IsDialUpConnected() ? "dial-up" : "no dial-up",
        qPrintable(link.defaultRouteInterfaces().join(u' ')));
    return 0;
}
