<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de">
<context>
    <name>Account</name>
    <message>
        <source>Login refused; checks paused until you press GO</source>
        <extracomment>GO: the caption of the start button.</extracomment>
        <translation>Anmeldung abgelehnt; Abrufe ruhen, bis Sie LOS drücken</translation>
    </message>
    <message>
        <source>Server asks for %1 s between logins; next check at %2</source>
        <translation>Server verlangt %1 s zwischen Anmeldungen; nächster Abruf um %2</translation>
    </message>
    <message>
        <source>Keyring locked: password not available</source>
        <translation>Schlüsselbund gesperrt: Passwort nicht verfügbar</translation>
    </message>
    <message>
        <source>Password not found in the keyring</source>
        <translation>Passwort nicht im Schlüsselbund gefunden</translation>
    </message>
    <message>
        <source>No keyring running: password not available</source>
        <translation>Kein Schlüsselbund aktiv: Passwort nicht verfügbar</translation>
    </message>
    <message>
        <source>Keyring failed: password not available</source>
        <translation>Schlüsselbundfehler: Passwort nicht verfügbar</translation>
    </message>
    <message>
        <source>Keyring did not answer</source>
        <translation>Der Schlüsselbund hat nicht geantwortet</translation>
    </message>
    <message>
        <source>Sign-in server did not answer</source>
        <translation>Der Anmeldeserver hat nicht geantwortet</translation>
    </message>
    <message>
        <source>Login failed</source>
        <translation>Anmeldung fehlgeschlagen</translation>
    </message>
    <message>
        <source>Push connection lost</source>
        <translation>Push-Verbindung verloren</translation>
    </message>
    <message>
        <source>No OAuth2 access token for this account</source>
        <translation>Kein OAuth2-Zugriffstoken für dieses Konto</translation>
    </message>
    <message>
        <source>Could not read the list of announced mail; only mail arriving from now on is announced</source>
        <translation>Die Liste der gemeldeten Mails war nicht lesbar; gemeldet werden nur Mails, die ab jetzt eintreffen</translation>
    </message>
</context>
<context>
    <name>AccountHealth</name>
    <message>
        <source>Check failed</source>
        <translation>Abruf fehlgeschlagen</translation>
    </message>
    <message>
        <source>Last checked %1</source>
        <translation>Zuletzt abgerufen: %1</translation>
    </message>
    <message>
        <source>%1 at %2</source>
        <translation>%1 um %2</translation>
    </message>
    <message numerus="yes">
        <source>%1 %n times since %2</source>
        <translation>
            <numerusform>%1, %n-mal seit %2</numerusform>
            <numerusform>%1, %n-mal seit %2</numerusform>
        </translation>
    </message>
</context>
<context>
    <name>AnnouncingDialog</name>
    <message>
        <source>Announcing</source>
        <translation>Ankündigen</translation>
    </message>
    <message>
        <source>All new mail</source>
        <translation>Alle neuen Nachrichten</translation>
    </message>
    <message>
        <source>None (only counted)</source>
        <translation>Keine (nur gezählt)</translation>
    </message>
    <message>
        <source>Play a sound</source>
        <translation>Einen Ton abspielen</translation>
    </message>
    <message>
        <source>The desktop&apos;s mail program</source>
        <translation>Das E-Mail-Programm des Desktops</translation>
    </message>
    <message>
        <source>Notify:</source>
        <translation>Benachrichtigen:</translation>
    </message>
    <message>
        <source>Only from:</source>
        <translation>Nur von:</translation>
    </message>
    <message>
        <source>Never from:</source>
        <translation>Nie von:</translation>
    </message>
    <message>
        <source>Addresses or domains, parted by commas. Mail from the account&apos;s own address and mail the server marks as spam is counted but never announced.</source>
        <translation>Adressen oder Domains, durch Kommas getrennt. Nachrichten von der eigenen Adresse des Kontos und Nachrichten, die der Server als Spam markiert, werden gezählt, aber nie angekündigt.</translation>
    </message>
    <message>
        <source>Mail client:</source>
        <translation>E-Mail-Programm:</translation>
    </message>
    <message>
        <source>A program with its arguments; %a stands for the account&apos;s address. Blank: the desktop&apos;s mail program.</source>
        <translation>Ein Programm mit seinen Argumenten; %a steht für die Adresse des Kontos. Leer: das E-Mail-Programm des Desktops.</translation>
    </message>
    <message>
        <source>OK</source>
        <translation>OK</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Abbrechen</translation>
    </message>
</context>
<context>
    <name>BrowserSignIn</name>
    <message>
        <source>Sign-in needs a client id (see the README)</source>
        <translation>Die Anmeldung braucht eine Client-ID (siehe README)</translation>
    </message>
    <message>
        <source>Could not wait for the browser: %1</source>
        <translation>Warten auf den Browser nicht möglich: %1</translation>
    </message>
    <message>
        <source>Sign-in did not come back from the browser</source>
        <translation>Die Anmeldung kam nicht aus dem Browser zurück</translation>
    </message>
    <message>
        <source>Could not open a browser for the sign-in</source>
        <translation>Für die Anmeldung ließ sich kein Browser öffnen</translation>
    </message>
    <message>
        <source>Sign-in refused: %1</source>
        <translation>Anmeldung abgelehnt: %1</translation>
    </message>
    <message>
        <source>no code</source>
        <translation>kein Code</translation>
    </message>
    <message>
        <source>Sign-in expired: sign in again in Account Setup</source>
        <translation>Anmeldung abgelaufen: in der Kontoeinrichtung erneut anmelden</translation>
    </message>
    <message>
        <source>Sign-in server&apos;s answer too large</source>
        <translation>Antwort des Anmeldeservers zu groß</translation>
    </message>
    <message>
        <source>Sign-in server did not answer</source>
        <translation>Der Anmeldeserver hat nicht geantwortet</translation>
    </message>
    <message>
        <source>Sign-in server gave no access token</source>
        <translation>Der Anmeldeserver hat kein Zugriffstoken geliefert</translation>
    </message>
    <message>
        <source>Sign-in failed: %1</source>
        <translation>Anmeldung fehlgeschlagen: %1</translation>
    </message>
    <message>
        <source>Request too large.
</source>
        <translation>Anfrage zu groß.
</translation>
    </message>
    <message>
        <source>Not found.
</source>
        <translation>Nicht gefunden.
</translation>
    </message>
    <message>
        <source>This answer belongs to no sign-in of Mailvane.
</source>
        <translation>Diese Antwort gehört zu keiner Anmeldung von Mailvane.
</translation>
    </message>
    <message>
        <source>Mailvane was not signed in. You can close this page.
</source>
        <translation>Mailvane wurde nicht angemeldet. Sie können diese Seite schließen.
</translation>
    </message>
    <message>
        <source>Mailvane is signed in. You can close this page.
</source>
        <translation>Mailvane ist angemeldet. Sie können diese Seite schließen.
</translation>
    </message>
</context>
<context>
    <name>BrowserSignInDialog</name>
    <message>
        <source>Other</source>
        <translation>Andere</translation>
    </message>
    <message>
        <source>Sign in with browser</source>
        <translation>Im Browser anmelden</translation>
    </message>
    <message>
        <source>the id of your app registration (see README)</source>
        <translation>die ID Ihrer App-Registrierung (siehe README)</translation>
    </message>
    <message>
        <source>Sign in</source>
        <translation>Anmelden</translation>
    </message>
    <message>
        <source>Mailvane cannot ship a client id: register it once as a desktop app with the provider and paste the id here.</source>
        <translation>Mailvane kann keine Client-ID mitliefern: Registrieren Sie das Programm einmal beim Anbieter als Desktop-App und fügen Sie die ID hier ein.</translation>
    </message>
    <message>
        <source>Provider:</source>
        <translation>Anbieter:</translation>
    </message>
    <message>
        <source>Client id:</source>
        <translation>Client-ID:</translation>
    </message>
    <message>
        <source>Sign-in address:</source>
        <translation>Anmeldeadresse:</translation>
    </message>
    <message>
        <source>Token address:</source>
        <translation>Token-Adresse:</translation>
    </message>
    <message>
        <source>Scope:</source>
        <translation>Bereich (Scope):</translation>
    </message>
    <message>
        <source>Waiting for the sign-in in your browser…</source>
        <translation>Warte auf die Anmeldung in Ihrem Browser …</translation>
    </message>
    <message>
        <source>Signed in.</source>
        <translation>Angemeldet.</translation>
    </message>
    <message>
        <source>Signed in for this run only: no keyring to keep the sign-in.</source>
        <translation>Nur für diese Sitzung angemeldet: kein Schlüsselbund, um die Anmeldung zu speichern.</translation>
    </message>
</context>
<context>
    <name>CheckCycle</name>
    <message>
        <source>Still busy with the last check</source>
        <translation>Noch mit dem letzten Abruf beschäftigt</translation>
    </message>
    <message>
        <source>Could not hang up: no pid file for the dial-up link</source>
        <translation>Auflegen nicht möglich: keine PID-Datei für die Einwahlverbindung</translation>
    </message>
    <message>
        <source>Could not hang up: the dial-up link is not run by pppd</source>
        <translation>Auflegen nicht möglich: die Einwahlverbindung läuft nicht über pppd</translation>
    </message>
    <message>
        <source>Could not hang up: not allowed to stop the dial-up link</source>
        <translation>Auflegen nicht möglich: keine Berechtigung, die Einwahlverbindung zu beenden</translation>
    </message>
    <message>
        <source>Could not hang up the dial-up link</source>
        <translation>Die Einwahlverbindung ließ sich nicht trennen</translation>
    </message>
    <message>
        <source>Ferryman not started: &quot;%1&quot; is not a full path</source>
        <translation>Ferryman nicht gestartet: „%1“ ist kein vollständiger Pfad</translation>
    </message>
    <message>
        <source>Server refused push; looking every minute</source>
        <translation>Server lehnt Push ab; Nachschau jede Minute</translation>
    </message>
    <message numerus="yes">
        <source>Server refused push; looking every %n minutes</source>
        <translation>
            <numerusform>Server lehnt Push ab; Nachschau jede Minute</numerusform>
            <numerusform>Server lehnt Push ab; Nachschau alle %n Minuten</numerusform>
        </translation>
    </message>
    <message>
        <source>Unknown protocol</source>
        <translation>Unbekanntes Protokoll</translation>
    </message>
    <message>
        <source>IMAP is not available</source>
        <translation>IMAP ist nicht verfügbar</translation>
    </message>
    <message>
        <source>Unknown connection security: %1</source>
        <translation>Unbekannte Verbindungssicherheit: %1</translation>
    </message>
    <message>
        <source>Unknown sign-in method: %1</source>
        <translation>Unbekanntes Anmeldeverfahren: %1</translation>
    </message>
</context>
<context>
    <name>ConnectedSession</name>
    <message>
        <source>No answer from server</source>
        <translation>Keine Antwort vom Server</translation>
    </message>
    <message>
        <source>Unexpected data before encryption</source>
        <translation>Unerwartete Daten vor der Verschlüsselung</translation>
    </message>
    <message>
        <source>Connection failed</source>
        <translation>Verbindung fehlgeschlagen</translation>
    </message>
    <message>
        <source>Connection closed by server</source>
        <translation>Verbindung vom Server getrennt</translation>
    </message>
    <message>
        <source>Server could not prove it knows the password</source>
        <translation>Der Server konnte nicht beweisen, dass er das Passwort kennt</translation>
    </message>
    <message>
        <source>Sign-in refused: %1</source>
        <translation>Anmeldung abgelehnt: %1</translation>
    </message>
</context>
<context>
    <name>ImapParser</name>
    <message>
        <source>Unterminated response code</source>
        <translation>Nicht abgeschlossener Antwortcode</translation>
    </message>
    <message>
        <source>Lists nested too deeply</source>
        <translation>Listen zu tief verschachtelt</translation>
    </message>
    <message>
        <source>Unterminated list</source>
        <translation>Nicht abgeschlossene Liste</translation>
    </message>
    <message>
        <source>Unexpected &quot;)&quot;</source>
        <translation>Unerwartetes „)“</translation>
    </message>
    <message>
        <source>Unterminated quoted string</source>
        <translation>Nicht abgeschlossene Zeichenkette in Anführungszeichen</translation>
    </message>
    <message>
        <source>Literal too large</source>
        <translation>Literal zu groß</translation>
    </message>
    <message>
        <source>Bad literal</source>
        <translation>Ungültiges Literal</translation>
    </message>
    <message>
        <source>Literal longer than the response</source>
        <translation>Literal länger als die Antwort</translation>
    </message>
    <message>
        <source>Unterminated section</source>
        <translation>Nicht abgeschlossener Abschnitt</translation>
    </message>
    <message>
        <source>Unexpected character</source>
        <translation>Unerwartetes Zeichen</translation>
    </message>
    <message>
        <source>Malformed response</source>
        <translation>Fehlerhafte Antwort</translation>
    </message>
    <message>
        <source>Tagged response without a status</source>
        <translation>Getaggte Antwort ohne Status</translation>
    </message>
    <message>
        <source>Too many values in one reply</source>
        <translation>Zu viele Werte in einer Antwort</translation>
    </message>
    <message>
        <source>Reply too large</source>
        <translation>Antwort zu groß</translation>
    </message>
</context>
<context>
    <name>ImapSession</name>
    <message>
        <source>The mailbox has changed since the announcement; nothing marked as read</source>
        <translation>Das Postfach hat sich seit der Meldung geändert; nichts als gelesen markiert</translation>
    </message>
    <message>
        <source>A message is no longer on the server; nothing marked as read</source>
        <translation>Eine Nachricht ist nicht mehr auf dem Server; nichts als gelesen markiert</translation>
    </message>
    <message>
        <source>Marking as read...</source>
        <translation>Wird als gelesen markiert...</translation>
    </message>
    <message>
        <source>Unexpected data before encryption</source>
        <translation>Unerwartete Daten vor der Verschlüsselung</translation>
    </message>
    <message>
        <source>Reply too large</source>
        <translation>Antwort zu groß</translation>
    </message>
    <message>
        <source>Too many replies from server</source>
        <translation>Zu viele Antworten vom Server</translation>
    </message>
    <message>
        <source>Connecting...</source>
        <translation>Verbinde ...</translation>
    </message>
    <message>
        <source>TLS is not available on this system</source>
        <translation>TLS ist auf diesem System nicht verfügbar</translation>
    </message>
    <message>
        <source>Watching for new mail</source>
        <translation>Warte auf neue Mails</translation>
    </message>
    <message>
        <source>Unexpected reply: %1</source>
        <translation>Unerwartete Antwort: %1</translation>
    </message>
    <message>
        <source>Message %1 is no longer on the server; nothing deleted</source>
        <translation>Nachricht %1 ist nicht mehr auf dem Server; nichts gelöscht</translation>
    </message>
    <message>
        <source>Too many messages</source>
        <translation>Zu viele Nachrichten</translation>
    </message>
    <message>
        <source>Deleting ALL messages...</source>
        <translation>Lösche ALLE Nachrichten ...</translation>
    </message>
    <message>
        <source>Getting messages..</source>
        <translation>Hole Nachrichten ..</translation>
    </message>
    <message>
        <source>This server cannot remove one message safely; nothing deleted</source>
        <translation>Dieser Server kann keine einzelne Nachricht sicher entfernen; nichts gelöscht</translation>
    </message>
    <message>
        <source>Logging in..</source>
        <translation>Anmelden ..</translation>
    </message>
    <message>
        <source>Server offers no STARTTLS</source>
        <translation>Server bietet kein STARTTLS an</translation>
    </message>
    <message>
        <source>Logging in....</source>
        <translation>Anmelden ....</translation>
    </message>
    <message>
        <source>Server does not allow a password login</source>
        <translation>Der Server erlaubt keine Anmeldung mit Passwort</translation>
    </message>
    <message>
        <source>Login failured!</source>
        <translation>Anmeldung fehlgeschlagen!</translation>
    </message>
    <message>
        <source>Logged in. Checking Inbox..</source>
        <translation>Angemeldet. Prüfe Posteingang ..</translation>
    </message>
    <message>
        <source>Deleting...</source>
        <translation>Lösche ...</translation>
    </message>
</context>
<context>
    <name>Keyring</name>
    <message>
        <source>No password in the keyring</source>
        <translation>Kein Passwort im Schlüsselbund</translation>
    </message>
    <message>
        <source>No keyring service is running</source>
        <translation>Kein Schlüsselbunddienst aktiv</translation>
    </message>
    <message>
        <source>The keyring is locked</source>
        <translation>Der Schlüsselbund ist gesperrt</translation>
    </message>
    <message>
        <source>The keyring failed</source>
        <translation>Fehler im Schlüsselbund</translation>
    </message>
    <message>
        <source>The keyring failed: %1</source>
        <translation>Fehler im Schlüsselbund: %1</translation>
    </message>
    <message>
        <source>The keyring failed: no account given</source>
        <translation>Fehler im Schlüsselbund: kein Konto angegeben</translation>
    </message>
    <message>
        <source>The keyring failed: an empty password is not stored</source>
        <translation>Fehler im Schlüsselbund: ein leeres Passwort wird nicht gespeichert</translation>
    </message>
</context>
<context>
    <name>MailClient</name>
    <message>
        <source>No mail program is set up on this desktop.</source>
        <translation>Auf diesem Desktop ist kein E-Mail-Programm eingerichtet.</translation>
    </message>
    <message>
        <source>The mail client &quot;%1&quot; was not found.</source>
        <translation>Das E-Mail-Programm „%1“ wurde nicht gefunden.</translation>
    </message>
    <message>
        <source>The mail client &quot;%1&quot; could not be started.</source>
        <translation>Das E-Mail-Programm „%1“ konnte nicht gestartet werden.</translation>
    </message>
</context>
<context>
    <name>MailActions</name>
    <message>
        <source>Open</source>
        <translation>Öffnen</translation>
    </message>
    <message>
        <source>Mark as read</source>
        <translation>Als gelesen markieren</translation>
    </message>
    <message>
        <source>Delete</source>
        <translation>Löschen</translation>
    </message>
    <message>
        <source>Open list</source>
        <translation>Liste öffnen</translation>
    </message>
    <message>
        <source>Mark all as read</source>
        <translation>Alle als gelesen markieren</translation>
    </message>
    <message>
        <source>Open in mail client</source>
        <translation>Im E-Mail-Programm öffnen</translation>
    </message>
    <message>
        <source>The account stayed busy; the action was not carried out</source>
        <translation>Das Konto blieb beschäftigt; die Aktion wurde nicht ausgeführt</translation>
    </message>
    <message>
        <source>The message is no longer in the list; nothing deleted</source>
        <translation>Die Nachricht ist nicht mehr in der Liste; nichts gelöscht</translation>
    </message>
    <message>
        <source>The account is no IMAP account any more; nothing marked as read</source>
        <translation>Das Konto ist kein IMAP-Konto mehr; nichts als gelesen markiert</translation>
    </message>
</context>
<context>
    <name>MailSession</name>
    <message>
        <source>Signed in with %1; server refused SCRAM-SHA-256</source>
        <translation>Mit %1 angemeldet; der Server hat SCRAM-SHA-256 abgelehnt</translation>
    </message>
</context>
<context>
    <name>NewMailHook</name>
    <message numerus="yes">
        <source>The program run on new mail took longer than %n seconds and was stopped</source>
        <translation>
            <numerusform>Das Programm für neue Mails lief länger als %n Sekunde und wurde beendet</numerusform>
            <numerusform>Das Programm für neue Mails lief länger als %n Sekunden und wurde beendet</numerusform>
        </translation>
    </message>
    <message>
        <source>The program to run on new mail could not be started</source>
        <translation>Das Programm für neue Mails konnte nicht gestartet werden</translation>
    </message>
    <message>
        <source>The program run on new mail crashed</source>
        <translation>Das Programm für neue Mails ist abgestürzt</translation>
    </message>
    <message>
        <source>The program run on new mail failed with exit code %1</source>
        <translation>Das Programm für neue Mails ist mit Code %1 gescheitert</translation>
    </message>
    <message>
        <source>The program to run on new mail was not found: %1</source>
        <translation>Das Programm für neue Mails wurde nicht gefunden: %1</translation>
    </message>
</context>
<context>
    <name>Notifier</name>
    <message>
        <source>Show</source>
        <translation>Anzeigen</translation>
    </message>
</context>
<context>
    <name>OAuthTokens</name>
    <message>
        <source>Sign-in expired: sign in again in Account Setup</source>
        <translation>Anmeldung abgelaufen: in der Kontoeinrichtung erneut anmelden</translation>
    </message>
    <message>
        <source>Keyring failed: sign-in not available</source>
        <translation>Schlüsselbundfehler: Anmeldung nicht verfügbar</translation>
    </message>
    <message>
        <source>Sign-in is not for %1; token not sent</source>
        <translation>Anmeldung gilt nicht für %1; Token nicht gesendet</translation>
    </message>
</context>
<context>
    <name>OnlineAccountChooser</name>
    <message>
        <source>Online Accounts</source>
        <translation>Online-Konten</translation>
    </message>
    <message>
        <source>Mail accounts in GNOME Online Accounts:</source>
        <translation>Mailkonten in den GNOME-Online-Konten:</translation>
    </message>
    <message>
        <source>Reading the online accounts…</source>
        <translation>Lese die Online-Konten …</translation>
    </message>
    <message>
        <source>OK</source>
        <translation>OK</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Abbrechen</translation>
    </message>
    <message>
        <source>None: this account&apos;s own server and password</source>
        <translation>Keines: eigener Server und eigenes Passwort dieses Kontos</translation>
    </message>
    <message>
        <source> (needs attention)</source>
        <translation> (erfordert Aufmerksamkeit)</translation>
    </message>
    <message>
        <source>No mail accounts: add one in Settings ▸ Online Accounts</source>
        <translation>Keine Mailkonten: fügen Sie eines unter Einstellungen ▸ Online-Konten hinzu</translation>
    </message>
</context>
<context>
    <name>OnlineAccounts</name>
    <message>
        <source>Online account needs attention (Settings ▸ Online Accounts)</source>
        <translation>Online-Konto erfordert Aufmerksamkeit (Einstellungen ▸ Online-Konten)</translation>
    </message>
    <message>
        <source>GNOME Online Accounts is not running</source>
        <translation>GNOME-Online-Konten läuft nicht</translation>
    </message>
    <message>
        <source>GNOME Online Accounts did not answer</source>
        <translation>GNOME-Online-Konten hat nicht geantwortet</translation>
    </message>
    <message>
        <source>Online account has no usable IMAP server</source>
        <translation>Das Online-Konto hat keinen nutzbaren IMAP-Server</translation>
    </message>
    <message>
        <source>Online account offers no sign-in this program knows</source>
        <translation>Das Online-Konto bietet kein Anmeldeverfahren, das dieses Programm kennt</translation>
    </message>
</context>
<context>
    <name>PopCtrl</name>
    <message>
        <source>Get Headers</source>
        <translation>Kopfzeilen</translation>
    </message>
    <message>
        <source>Del this mail:</source>
        <translation>Mail löschen:</translation>
    </message>
    <message>
        <source>DEL ALL</source>
        <translation>ALLE</translation>
    </message>
</context>
<context>
    <name>PopSession</name>
    <message>
        <source>Unexpected reply: %1</source>
        <translation>Unerwartete Antwort: %1</translation>
    </message>
    <message>
        <source>Unexpected data before encryption</source>
        <translation>Unerwartete Daten vor der Verschlüsselung</translation>
    </message>
    <message>
        <source>Reply too large</source>
        <translation>Antwort zu groß</translation>
    </message>
    <message>
        <source>Server closed before confirming; deletions may not have happened</source>
        <translation>Server hat vor der Bestätigung getrennt; Löschungen sind womöglich nicht erfolgt</translation>
    </message>
    <message>
        <source>Login failured!</source>
        <translation>Anmeldung fehlgeschlagen!</translation>
    </message>
    <message>
        <source>Connecting...</source>
        <translation>Verbinde ...</translation>
    </message>
    <message>
        <source>TLS is not available on this system</source>
        <translation>TLS ist auf diesem System nicht verfügbar</translation>
    </message>
    <message>
        <source>Logging in..</source>
        <translation>Anmelden ..</translation>
    </message>
    <message>
        <source>Server offers no STARTTLS</source>
        <translation>Server bietet kein STARTTLS an</translation>
    </message>
    <message>
        <source>Logging in....</source>
        <translation>Anmelden ....</translation>
    </message>
    <message>
        <source>Too many messages</source>
        <translation>Zu viele Nachrichten</translation>
    </message>
    <message>
        <source>Getting mail list..</source>
        <translation>Hole Mailliste ..</translation>
    </message>
    <message>
        <source>Deleting ALL messages...</source>
        <translation>Lösche ALLE Nachrichten ...</translation>
    </message>
    <message>
        <source>Deleting...</source>
        <translation>Lösche ...</translation>
    </message>
    <message>
        <source>Message ids not reliable on this server; nothing deleted</source>
        <translation>Nachrichten-IDs auf diesem Server unzuverlässig; nichts gelöscht</translation>
    </message>
    <message>
        <source>Server gives no message ids; new mail judged by count</source>
        <translation>Server liefert keine Nachrichten-IDs; neue Mails werden an der Anzahl erkannt</translation>
    </message>
    <message>
        <source>Getting messages..</source>
        <translation>Hole Nachrichten ..</translation>
    </message>
    <message>
        <source>Message %1 has changed on the server; nothing deleted</source>
        <translation>Nachricht %1 hat sich auf dem Server geändert; nichts gelöscht</translation>
    </message>
    <message>
        <source>Logged in. Checking Inbox..</source>
        <translation>Angemeldet. Prüfe Posteingang ..</translation>
    </message>
    <message>
        <source>Logging in...</source>
        <translation>Anmelden ...</translation>
    </message>
</context>
<context>
    <name>SaslClient</name>
    <message>
        <source>Sign-in method not supported: %1</source>
        <translation>Anmeldeverfahren nicht unterstützt: %1</translation>
    </message>
    <message>
        <source>Sign-in library not available</source>
        <translation>Anmeldebibliothek nicht verfügbar</translation>
    </message>
    <message>
        <source>Server sent a sign-in challenge that is not base64</source>
        <translation>Der Server hat eine Anmelde-Challenge gesendet, die kein Base64 ist</translation>
    </message>
    <message>
        <source>Server went on after refusing the token</source>
        <translation>Der Server hat nach Ablehnung des Tokens weitergemacht</translation>
    </message>
    <message>
        <source>Server went on after the sign-in was complete</source>
        <translation>Der Server hat nach abgeschlossener Anmeldung weitergemacht</translation>
    </message>
    <message>
        <source>Sign-in failed</source>
        <translation>Anmeldung fehlgeschlagen</translation>
    </message>
    <message>
        <source>Login failured!</source>
        <translation>Anmeldung fehlgeschlagen!</translation>
    </message>
    <message>
        <source>Server could not prove it knows the password</source>
        <translation>Der Server konnte nicht beweisen, dass er das Passwort kennt</translation>
    </message>
    <message>
        <source>Server sent a sign-in challenge that is not valid</source>
        <translation>Der Server hat eine ungültige Anmelde-Challenge gesendet</translation>
    </message>
    <message>
        <source>Server asks for an unreasonable sign-in cost</source>
        <translation>Der Server verlangt einen unvertretbaren Aufwand für die Anmeldung</translation>
    </message>
    <message>
        <source>Server does not offer %1</source>
        <translation>Der Server bietet %1 nicht an</translation>
    </message>
    <message>
        <source>password sign-in</source>
        <translation>Anmeldung mit Passwort</translation>
    </message>
    <message>
        <source>No OAuth2 access token for this account</source>
        <translation>Kein OAuth2-Zugriffstoken für dieses Konto</translation>
    </message>
    <message>
        <source>Unknown sign-in method: %1</source>
        <translation>Unbekanntes Anmeldeverfahren: %1</translation>
    </message>
</context>
<context>
    <name>ServerAddress</name>
    <message>
        <source>Bad server name</source>
        <translation>Ungültiger Servername</translation>
    </message>
    <message>
        <source>Bad port: %1</source>
        <translation>Ungültiger Port: %1</translation>
    </message>
</context>
<context>
    <name>SettingsLookup</name>
    <message>
        <source>Host not found</source>
        <translation>Host nicht gefunden</translation>
    </message>
    <message>
        <source>No answer</source>
        <translation>Keine Antwort</translation>
    </message>
    <message>
        <source>Certificate not trusted: %1</source>
        <translation>Zertifikat nicht vertrauenswürdig: %1</translation>
    </message>
    <message>
        <source>Connection closed</source>
        <translation>Verbindung getrennt</translation>
    </message>
    <message>
        <source>Too much data</source>
        <translation>Zu viele Daten</translation>
    </message>
    <message>
        <source>Not a mail server&apos;s greeting</source>
        <translation>Keine Begrüßung eines Mailservers</translation>
    </message>
    <message>
        <source>File too large</source>
        <translation>Datei zu groß</translation>
    </message>
    <message>
        <source>Too many redirects</source>
        <translation>Zu viele Weiterleitungen</translation>
    </message>
    <message>
        <source>HTTP status %1</source>
        <translation>HTTP-Status %1</translation>
    </message>
    <message>
        <source>Not an https address</source>
        <translation>Keine https-Adresse</translation>
    </message>
    <message>
        <source>Redirected away from https</source>
        <translation>Von https weg umgeleitet</translation>
    </message>
</context>
<context>
    <name>Socket</name>
    <message>
        <source>Certificate not trusted: %1</source>
        <translation>Zertifikat nicht vertrauenswürdig: %1</translation>
    </message>
    <message>
        <source>TLS handshake failed: %1</source>
        <translation>TLS-Handshake fehlgeschlagen: %1</translation>
    </message>
    <message>
        <source>the connection could not be handed over</source>
        <translation>die Verbindung ließ sich nicht übergeben</translation>
    </message>
    <message>
        <source>TLS is not available on this system</source>
        <translation>TLS ist auf diesem System nicht verfügbar</translation>
    </message>
    <message>
        <source>the server does not speak TLS on this port (try STARTTLS, or port 995)</source>
        <translation>der Server spricht auf diesem Port kein TLS (STARTTLS oder Port 995 versuchen)</translation>
    </message>
    <message>
        <source>Connection timed out</source>
        <translation>Zeitüberschreitung beim Verbindungsaufbau</translation>
    </message>
</context>
<context>
    <name>StatusCommands</name>
    <message>
        <source>Mailvane is not running</source>
        <translation>Mailvane läuft nicht</translation>
    </message>
</context>
<context>
    <name>Uidl</name>
    <message>
        <source>%1; new mail judged by count</source>
        <translation>%1; neue Mails werden an der Anzahl erkannt</translation>
    </message>
    <message>
        <source>Server&apos;s message id list cannot be read</source>
        <translation>Die Liste der Nachrichten-IDs des Servers ist nicht lesbar</translation>
    </message>
    <message>
        <source>Server gives no message ids</source>
        <translation>Server liefert keine Nachrichten-IDs</translation>
    </message>
    <message>
        <source>Server&apos;s message id list does not match its message count</source>
        <translation>Die Liste der Nachrichten-IDs des Servers passt nicht zur Anzahl der Nachrichten</translation>
    </message>
    <message>
        <source>Server gives duplicate message ids</source>
        <translation>Server liefert doppelte Nachrichten-IDs</translation>
    </message>
    <message>
        <source>Server gives invalid message ids</source>
        <translation>Server liefert ungültige Nachrichten-IDs</translation>
    </message>
    <message>
        <source>Server gives too few message ids</source>
        <translation>Server liefert zu wenige Nachrichten-IDs</translation>
    </message>
</context>
<context>
    <name>frmAbout</name>
    <message>
        <source>About</source>
        <translation>Über</translation>
    </message>
    <message>
        <source>Version %1</source>
        <translation>Version %1</translation>
    </message>
    <message>
        <source>OK</source>
        <translation>OK</translation>
    </message>
</context>
<context>
    <name>frmAccountSetUp</name>
    <message>
        <source>Subject: %1
Issuer: %2
Valid: %3 to %4
SHA-256: %5</source>
        <translation>Inhaber: %1
Aussteller: %2
Gültig: %3 bis %4
SHA-256: %5</translation>
    </message>
    <message>
        <source>Account Setup</source>
        <translation>Kontoeinrichtung</translation>
    </message>
    <message>
        <source>Account Name:</source>
        <translation>Kontoname:</translation>
    </message>
    <message>
        <source>In case of Check Headers Only, number of lines to preview:</source>
        <translation>Bei „Kopfzeilen“ Anzahl der Vorschauzeilen:</translation>
    </message>
    <message>
        <source>POP3 Server :</source>
        <translation>POP3-Server:</translation>
    </message>
    <message>
        <source>User Name:</source>
        <translation>Benutzername:</translation>
    </message>
    <message>
        <source>Password:</source>
        <translation>Passwort:</translation>
    </message>
    <message>
        <source>Connection security:</source>
        <translation>Sicherheit:</translation>
    </message>
    <message>
        <source>None</source>
        <translation>Keine</translation>
    </message>
    <message>
        <source>Without encryption the password travels in plain text: anyone on the way to the server can read it.</source>
        <translation>Ohne Verschlüsselung geht das Passwort im Klartext über das Netz: jeder auf dem Weg zum Server kann es lesen.</translation>
    </message>
    <message>
        <source>Server type:</source>
        <translation>Servertyp:</translation>
    </message>
    <message>
        <source>Mailbox:</source>
        <translation>Postfach:</translation>
    </message>
    <message>
        <source>Push new mail (IMAP IDLE)</source>
        <translation>Neue Mails per Push (IMAP IDLE)</translation>
    </message>
    <message>
        <source>Sign-in:</source>
        <translation>Anmeldung:</translation>
    </message>
    <message>
        <source>Automatic</source>
        <translation>Automatisch</translation>
    </message>
    <message>
        <source>Password</source>
        <translation>Passwort</translation>
    </message>
    <message>
        <source>Use an online account…</source>
        <translation>Online-Konto verwenden …</translation>
    </message>
    <message>
        <source>Sign in with browser…</source>
        <translation>Im Browser anmelden …</translation>
    </message>
    <message>
        <source>The last check stopped at this certificate, which could not be verified:</source>
        <translation>Der letzte Abruf hielt bei diesem Zertifikat an, das sich nicht überprüfen ließ:</translation>
    </message>
    <message>
        <source>Trust this certificate</source>
        <translation>Diesem Zertifikat vertrauen</translation>
    </message>
    <message>
        <source>OK</source>
        <translation>OK</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Abbrechen</translation>
    </message>
    <message>
        <source>Unknown protocol: %1</source>
        <translation>Unbekanntes Protokoll: %1</translation>
    </message>
    <message>
        <source>Signs in as %1 through GNOME Online Accounts.</source>
        <translation>Anmeldung als %1 über die GNOME-Online-Konten.</translation>
    </message>
    <message>
        <source>Server, user and sign-in come from GNOME Online Accounts.</source>
        <translation>Server, Benutzer und Anmeldung kommen aus den GNOME-Online-Konten.</translation>
    </message>
    <message>
        <source>The password is kept in the desktop&apos;s keyring.</source>
        <translation>Das Passwort liegt im Schlüsselbund der Arbeitsumgebung.</translation>
    </message>
    <message>
        <source>No keyring running: a new password is kept scrambled in the settings file.</source>
        <translation>Kein Schlüsselbund aktiv: ein neues Passwort liegt verschleiert in der Einstellungsdatei.</translation>
    </message>
    <message>
        <source>No keyring found: the password is kept scrambled in the settings file.</source>
        <translation>Kein Schlüsselbund: das Passwort liegt verschleiert in der Einstellungsdatei.</translation>
    </message>
    <message>
        <source>The keyring did not take the password (%1). It is kept scrambled in the settings file.</source>
        <translation>Der Schlüsselbund hat das Passwort nicht angenommen (%1). Es wird verschleiert in der Einstellungsdatei abgelegt.</translation>
    </message>
    <message>
        <source>Email address:</source>
        <translation>E-Mail-Adresse:</translation>
    </message>
    <message>
        <source>Find settings</source>
        <translation>Suchen</translation>
    </message>
    <message>
        <source>Type an email address such as name@example.org first.</source>
        <translation>Geben Sie zuerst eine E-Mail-Adresse wie name@example.org ein.</translation>
    </message>
    <message>
        <source>Looking for the settings of %1...</source>
        <translation>Suche die Einstellungen für %1 ...</translation>
    </message>
    <message>
        <source>No settings found for this address: enter the server below.</source>
        <translation>Keine Einstellungen für diese Adresse gefunden: geben Sie den Server unten ein.</translation>
    </message>
    <message>
        <source>from the provider&apos;s configuration</source>
        <translation>aus der Konfiguration des Anbieters</translation>
    </message>
    <message>
        <source>from DNS</source>
        <translation>aus dem DNS</translation>
    </message>
    <message>
        <source>from the list of known providers</source>
        <translation>aus der Liste bekannter Anbieter</translation>
    </message>
    <message>
        <source>found by trying</source>
        <translation>durch Ausprobieren gefunden</translation>
    </message>
    <message>
        <source>%1 (%2, %3), %4.</source>
        <translation>%1 (%2, %3), %4.</translation>
    </message>
    <message>
        <source> This provider takes no password from programs like this one, only a sign-in on its own page: use an online account or the browser sign-in.</source>
        <translation> Dieser Anbieter nimmt von Programmen wie diesem kein Passwort an, nur eine Anmeldung auf seiner eigenen Seite: verwenden Sie ein Online-Konto oder die Anmeldung im Browser.</translation>
    </message>
    <message>
        <source> Google takes a password here only as an app password made in the Google account; without one, use an online account or the browser sign-in.</source>
        <translation> Google nimmt hier ein Passwort nur als App-Passwort an, das im Google-Konto erstellt wird; ohne ein solches verwenden Sie ein Online-Konto oder die Anmeldung im Browser.</translation>
    </message>
    <message>
        <source> This provider wants an app password, made in its account settings, instead of the usual one.</source>
        <translation> Dieser Anbieter verlangt statt des üblichen Passworts ein App-Passwort, das in seinen Kontoeinstellungen erstellt wird.</translation>
    </message>
    <message>
        <source> Proton Mail is reached through Proton Mail Bridge on this computer: run it and use the password it shows.</source>
        <translation> Proton Mail wird über Proton Mail Bridge auf diesem Computer erreicht: starten Sie es und verwenden Sie das Passwort, das es anzeigt.</translation>
    </message>
    <message>
        <source>Only %1 answered, and it offers no encryption: nothing was filled in. Enter the server below.</source>
        <translation>Nur %1 hat geantwortet, und er bietet keine Verschlüsselung: Es wurde nichts eingetragen. Geben Sie den Server unten ein.</translation>
    </message>
    <message>
        <source>DNS points to another domain: %1</source>
        <translation>DNS verweist auf eine andere Domain: %1</translation>
    </message>
    <message>
        <source>Announcing…</source>
        <translation>Ankündigen…</translation>
    </message>
</context>
<context>
    <name>frmMail</name>
    <message>
        <source>E&amp;xit</source>
        <translation>B&amp;eenden</translation>
    </message>
    <message>
        <source>&amp;Options</source>
        <translation>&amp;Optionen</translation>
    </message>
    <message>
        <source>&amp;About</source>
        <translation>Ü&amp;ber</translation>
    </message>
    <message>
        <source>All</source>
        <translation>Alle</translation>
    </message>
    <message>
        <source>Disconnect when done</source>
        <translation>Danach trennen</translation>
    </message>
    <message>
        <source>GO</source>
        <extracomment>The start button; the texts that say &quot;press GO&quot; name it too.</extracomment>
        <translation>LOS</translation>
    </message>
    <message>
        <source>Stop</source>
        <translation>Stopp</translation>
    </message>
    <message>
        <source>View Mails</source>
        <translation>Mails zeigen</translation>
    </message>
    <message>
        <source>Close List</source>
        <translation>Liste schließen</translation>
    </message>
    <message>
        <source>Show source (Ctrl+U)</source>
        <translation>Quelltext (Strg+U)</translation>
    </message>
    <message>
        <source>Show</source>
        <translation>Anzeigen</translation>
    </message>
    <message>
        <source>Check now</source>
        <translation>Jetzt abrufen</translation>
    </message>
    <message>
        <source>Options</source>
        <translation>Optionen</translation>
    </message>
    <message>
        <source>About</source>
        <translation>Über</translation>
    </message>
    <message>
        <source>Exit</source>
        <translation>Beenden</translation>
    </message>
    <message>
        <source>You&apos;re not connected!</source>
        <translation>Sie sind nicht verbunden!</translation>
    </message>
    <message>
        <source>&amp;Disconnect</source>
        <translation>&amp;Trennen</translation>
    </message>
    <message>
        <source>You&apos;ve got new mail(s). Do you want to view them now?</source>
        <translation>Sie haben neue Mails. Möchten Sie sie jetzt ansehen?</translation>
    </message>
    <message>
        <source>&amp;GO</source>
        <extracomment>The start button again, with its accelerator.</extracomment>
        <translation>&amp;LOS</translation>
    </message>
    <message>
        <source>Checks paused until you press GO or change the account</source>
        <extracomment>GO: the caption of the start button.</extracomment>
        <translation>Abrufe ruhen, bis Sie LOS drücken oder das Konto ändern</translation>
    </message>
    <message>
        <source>Account %1</source>
        <translation>Konto %1</translation>
    </message>
    <message>
        <source>Really want to quit?</source>
        <translation>Wirklich beenden?</translation>
    </message>
    <message>
        <source>------ Subject -------</source>
        <translation>------ Betreff -------</translation>
    </message>
    <message>
        <source>------ From ------</source>
        <translation>------ Von -------</translation>
    </message>
    <message>
        <source>-- Date --</source>
        <translation>-- Datum --</translation>
    </message>
    <message>
        <source>[Cut here: only the first 1 MiB is shown]</source>
        <translation>[Hier abgeschnitten: nur das erste 1 MiB wird angezeigt]</translation>
    </message>
    <message>
        <source>From: </source>
        <translation>Von: </translation>
    </message>
    <message>
        <source>To: </source>
        <translation>An: </translation>
    </message>
    <message>
        <source>Date: </source>
        <translation>Datum: </translation>
    </message>
    <message>
        <source>Subject: </source>
        <translation>Betreff: </translation>
    </message>
    <message>
        <source>1 message</source>
        <translation>1 Nachricht</translation>
    </message>
    <message>
        <source>%1 messages</source>
        <translation>%1 Nachrichten</translation>
    </message>
    <message>
        <source>1 new message</source>
        <translation>1 neue Nachricht</translation>
    </message>
    <message numerus="yes">
        <source>%n new messages</source>
        <translation>
            <numerusform>%n neue Nachricht</numerusform>
            <numerusform>%n neue Nachrichten</numerusform>
        </translation>
    </message>
    <message>
        <source>Open mail client</source>
        <translation>E-Mail-Programm öffnen</translation>
    </message>
    <message>
        <source>Quiet for 1 hour</source>
        <translation>Eine Stunde Ruhe</translation>
    </message>
    <message>
        <source>Quiet until tomorrow</source>
        <translation>Ruhe bis morgen</translation>
    </message>
    <message>
        <source>Not quiet</source>
        <translation>Ruhe beenden</translation>
    </message>
</context>
<context>
    <name>frmOptions</name>
    <message>
        <source>Mailvane Options</source>
        <translation>Mailvane-Optionen</translation>
    </message>
    <message>
        <source>Check mails on startup</source>
        <translation>Beim Start abrufen</translation>
    </message>
    <message>
        <source>Confirm on program exit</source>
        <translation>Beenden bestätigen</translation>
    </message>
    <message>
        <source>Check mails every</source>
        <translation>Mails abrufen alle</translation>
    </message>
    <message>
        <source>minutes</source>
        <translation>Minuten</translation>
    </message>
    <message>
        <source>Ferryman  Path:</source>
        <translation>Ferryman-Pfad:</translation>
    </message>
    <message>
        <source>Ferryman lets POP clients such as Mailvane read web mail. Enter Ferryman as the account&apos;s POP3 server instead of your web-mail provider&apos;s own POP3 host; Ferryman does the rest.</source>
        <translation>Mit Ferryman lesen POP-Programme wie Mailvane Webmail. Tragen Sie Ferryman als POP3-Server des Kontos ein statt des POP3-Servers Ihres Webmail-Anbieters; Ferryman erledigt den Rest.</translation>
    </message>
    <message>
        <source>Load Ferryman before checking</source>
        <translation>Ferryman vor dem Abruf starten</translation>
    </message>
    <message>
        <source>Kill Ferryman when done</source>
        <translation>Ferryman danach beenden</translation>
    </message>
    <message>
        <source>Check even when no network is found</source>
        <translation>Auch ohne erkanntes Netzwerk abrufen</translation>
    </message>
    <message>
        <source>Notify me of new mail</source>
        <translation>Bei neuen Mails benachrichtigen</translation>
    </message>
    <message>
        <source>OK</source>
        <translation>OK</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Abbrechen</translation>
    </message>
    <message>
        <source>Ferryman cound not be found. Enter the correct path or leave it blank.</source>
        <translation>Ferryman wurde nicht gefunden. Geben Sie den richtigen Pfad ein oder lassen Sie das Feld leer.</translation>
    </message>
    <message>
        <source>Choose the folder that holds Ferryman</source>
        <translation>Ordner mit Ferryman auswählen</translation>
    </message>
    <message>
        <source>Ferryman&apos;s path must be a full path, starting with /. Enter the full path or leave it blank.</source>
        <translation>Der Pfad zu Ferryman muss vollständig sein und mit / beginnen. Geben Sie den vollständigen Pfad ein oder lassen Sie das Feld leer.</translation>
    </message>
    <message>
        <source>Badge counts:</source>
        <translation>Zähler zeigt:</translation>
    </message>
    <message>
        <source>unread</source>
        <extracomment>What the tray and the launcher icon count: the unread messages.</extracomment>
        <translation>ungelesene</translation>
    </message>
    <message>
        <source>new</source>
        <extracomment>What the tray and the launcher icon count: the messages new since the window was last shown.</extracomment>
        <translation>neue</translation>
    </message>
    <message>
        <source>Play a sound on new mail</source>
        <translation>Bei neuen Mails einen Ton abspielen</translation>
    </message>
    <message>
        <source>Sound file:</source>
        <translation>Tondatei:</translation>
    </message>
    <message>
        <source>the desktop&apos;s sound</source>
        <translation>der Ton des Desktops</translation>
    </message>
    <message>
        <source>Quiet hours</source>
        <translation>Ruhezeit</translation>
    </message>
    <message>
        <source>to</source>
        <translation>bis</translation>
    </message>
    <message>
        <source>Run on new mail:</source>
        <translation>Bei neuen Mails starten:</translation>
    </message>
    <message>
        <source>A program and its arguments, started without a shell; it finds the news in MAILVANE_ACCOUNT, MAILVANE_COUNT, MAILVANE_FROM and MAILVANE_SUBJECT</source>
        <translation>Ein Programm mit seinen Argumenten, ohne Shell gestartet; es findet die Neuigkeiten in MAILVANE_ACCOUNT, MAILVANE_COUNT, MAILVANE_FROM und MAILVANE_SUBJECT</translation>
    </message>
</context>
<context>
    <name>main</name>
    <message>
        <source>Start in the notification area without showing the window (shown anyway when there is no notification area).</source>
        <translation>Nur im Infobereich starten, ohne das Fenster zu zeigen (es erscheint trotzdem, wenn es keinen Infobereich gibt).</translation>
    </message>
    <message>
        <source>Print the running program&apos;s accounts and counts as one line of JSON, then exit.</source>
        <translation>Konten und Anzahlen des laufenden Programms als eine Zeile JSON ausgeben und beenden.</translation>
    </message>
    <message>
        <source>Print the running program&apos;s accounts and counts as one line of JSON now and after every change, until the program ends.</source>
        <translation>Konten und Anzahlen des laufenden Programms jetzt und nach jeder Änderung als eine Zeile JSON ausgeben, bis das Programm endet.</translation>
    </message>
    <message>
        <source>Ask the running program to check all accounts now, then exit.</source>
        <translation>Das laufende Programm bitten, jetzt alle Konten abzurufen, und beenden.</translation>
    </message>
    <message>
        <source>Watches up to six POP3 and IMAP mailboxes.</source>
        <translation>Überwacht bis zu sechs POP3- und IMAP-Postfächer.</translation>
    </message>
</context>
</TS>
