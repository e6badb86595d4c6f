'''A stand-in for GNOME Online Accounts, for python-dbusmock.

An object manager at /org/gnome/OnlineAccounts with one object per entry of
the parameter "accounts", each a JSON object with:
  name      the last part of the object path
  id        Account.Id
  provider  Account.ProviderName
  attention Account.AttentionNeeded (default false)
  email, host, user, ssl, tls   the Mail interface's EmailAddress, ImapHost,
            ImapUserName, ImapUseSsl, ImapUseTls
  kind      "oauth2" (OAuth2Based) or "password" (PasswordBased)
  token     OAuth2Based.GetAccessToken answers "<token>-<n>" on its n-th call
  expires   the token's expires_in in seconds (default 3600)
  password  PasswordBased.GetPassword("imap-password") answers it
'''

import dbus

from dbusmock import mockobject

BUS_NAME = 'org.gnome.OnlineAccounts'
MAIN_OBJ = '/org/gnome/OnlineAccounts'
MAIN_IFACE = 'org.gnome.OnlineAccounts.Manager'
SYSTEM_BUS = False
IS_OBJECT_MANAGER = True

ACCOUNT = 'org.gnome.OnlineAccounts.Account'
MAIL = 'org.gnome.OnlineAccounts.Mail'
OAUTH2 = 'org.gnome.OnlineAccounts.OAuth2Based'
PASSWORD = 'org.gnome.OnlineAccounts.PasswordBased'


def load(mock, parameters):
    for account in parameters.get('accounts', []):
        path = MAIN_OBJ + '/Accounts/' + account['name']
        expires = int(account.get('expires', 3600))
        mock.AddObject(path, ACCOUNT, {
            'Id': account['id'],
            'ProviderName': account.get('provider', ''),
            'AttentionNeeded': dbus.Boolean(account.get('attention', False)),
        }, [('EnsureCredentials', '', 'i', f'ret = {expires}')])
        obj = mockobject.objects[path]
        obj.AddProperties(MAIL, {
            'EmailAddress': account.get('email', ''),
            'ImapHost': account.get('host', ''),
            'ImapUserName': account.get('user', ''),
            'ImapUseSsl': dbus.Boolean(account.get('ssl', False)),
            'ImapUseTls': dbus.Boolean(account.get('tls', False)),
        })
        if account.get('kind') == 'oauth2':
            obj.AddProperties(OAUTH2, {'ClientId': 'stand-in'})
            token = account.get('token', 'token')
            obj.AddMethod(OAUTH2, 'GetAccessToken', '', 'si',
                          "self.tokens = getattr(self, 'tokens', 0) + 1\n"
                          f"ret = ({token!r} + '-' + str(self.tokens), {expires})")
        elif account.get('kind') == 'password':
            # The interface has no properties; it must still be listed.
            obj.props[PASSWORD] = {}
            password = account.get('password', '')
            obj.AddMethod(PASSWORD, 'GetPassword', 's', 's',
                          f"ret = {password!r} if args[0] == 'imap-password' else ''")
