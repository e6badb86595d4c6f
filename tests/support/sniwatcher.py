'''A stand-in StatusNotifierWatcher, for python-dbusmock.

Takes every item offered through RegisterStatusNotifierItem (a bus name or an
object path), lists it in RegisteredStatusNotifierItems and says so with
StatusNotifierItemRegistered, as a desktop's watcher does; a host is always
there. The mock's call log keeps what was offered. With the parameter "refuse" true
it answers every registration with an error instead.
'''

import dbus

BUS_NAME = 'org.kde.StatusNotifierWatcher'
MAIN_OBJ = '/StatusNotifierWatcher'
MAIN_IFACE = 'org.kde.StatusNotifierWatcher'
SYSTEM_BUS = False


def load(mock, parameters):
    mock.AddProperties(MAIN_IFACE, {
        'RegisteredStatusNotifierItems': dbus.Array([], signature='s'),
        'IsStatusNotifierHostRegistered': dbus.Boolean(True),
        'ProtocolVersion': dbus.Int32(0),
    })
    if parameters.get('refuse', False):
        mock.AddMethod(MAIN_IFACE, 'RegisterStatusNotifierItem', 's', '',
                       "raise dbus.exceptions.DBusException('refused', "
                       "name='org.kde.StatusNotifierWatcher.Error.Refused')")
        return
    mock.AddMethods(MAIN_IFACE, [
        ('RegisterStatusNotifierItem', 's', '',
         "items = self.Get('org.kde.StatusNotifierWatcher', 'RegisteredStatusNotifierItems')\n"
         "self.Set('org.kde.StatusNotifierWatcher', 'RegisteredStatusNotifierItems', "
         "dbus.Array(list(items) + [args[0]], signature='s'))\n"
         "self.EmitSignal('org.kde.StatusNotifierWatcher', 'StatusNotifierItemRegistered', 's', [args[0]])"),
        ('RegisterStatusNotifierHost', 's', '', ''),
    ])
