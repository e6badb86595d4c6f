// The SASL client both engines share: what it answers to each challenge,
// and how it fails, without any server.

#include "privatehome.h"
#include "saslclient.h"

#include <QTest>

// A test run by hand must not reach its user's home or buses either.
MAILVANE_PRIVATE_HOME()

class TestSaslClient : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase() { QCOMPARE(PrivateHome::problem(), QString()); }
    void exchange_data();
    void exchange();
    void unknownMechanism();
};

void TestSaslClient::exchange_data()
{
    QTest::addColumn<QByteArray>("mechanism");
    QTest::addColumn<QByteArray>("initial"); // raw; "-": none
    QTest::addColumn<QList<QByteArray>>("challenges"); // base64 as sent
    QTest::addColumn<QList<QByteArray>>("responses"); // raw; the last may be missing when it fails
    QTest::addColumn<bool>("finished");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QString>("refusal");

    const auto b = [](const QByteArray &raw) { return raw.toBase64(); };
    QTest::newRow("PLAIN") << QByteArray("PLAIN") << QByteArray("\0ann\0secret", 11) << QList<QByteArray>()
                           << QList<QByteArray>() << true << QString() << QString();
    // LOGIN waits to be asked for each part.
    QTest::newRow("LOGIN") << QByteArray("LOGIN") << QByteArray("-")
                           << QList<QByteArray> { b("Username:"), b("Password:") }
                           << QList<QByteArray> { "ann", "secret" } << true << QString() << QString();
    QTest::newRow("challenge after PLAIN completed")
        << QByteArray("PLAIN") << QByteArray("\0ann\0secret", 11) << QList<QByteArray> { b("more") }
        << QList<QByteArray>() << true << QStringLiteral("Server went on after the sign-in was complete")
        << QString();
    QTest::newRow("LOGIN, bad base64")
        << QByteArray("LOGIN") << QByteArray("-") << QList<QByteArray> { "VXNl*" } << QList<QByteArray>()
        << false << QStringLiteral("Server sent a sign-in challenge that is not base64") << QString();
    QTest::newRow("OAUTHBEARER refused, status as text")
        << QByteArray("OAUTHBEARER")
        << QByteArray("n,a=ann,\x01"
                      "auth=Bearer secret\x01\x01")
        << QList<QByteArray> { b(R"({"status":"invalid_token"})") } << QList<QByteArray> { "\x01" } << true
        << QString() << QStringLiteral("invalid_token");
    // A user name with "," or "=" is escaped; a numeric status is shown as
    // its number; a second challenge ends it.
    QTest::newRow("OAUTHBEARER refused twice")
        << QByteArray("OAUTHBEARER")
        << QByteArray("n,a=ann,\x01"
                      "auth=Bearer secret\x01\x01")
        << QList<QByteArray> { b(R"({"status":401})"), b("{}") } << QList<QByteArray> { "\x01" } << true
        << QStringLiteral("Server went on after refusing the token") << QStringLiteral("401");
    QTest::newRow("XOAUTH2 refused, status bounded and printable")
        << QByteArray("XOAUTH2")
        << QByteArray("user=ann\x01"
                      "auth=Bearer secret\x01\x01")
        << QList<QByteArray> { b("{\"status\":\"" + QByteArray(200, 'x') + "\\n\\u0007\"}") }
        << QList<QByteArray> { "" } << true << QString() << QString(80, u'x');
    QTest::newRow("XOAUTH2 refused, no JSON")
        << QByteArray("XOAUTH2")
        << QByteArray("user=ann\x01"
                      "auth=Bearer secret\x01\x01")
        << QList<QByteArray> { b("not json") } << QList<QByteArray> { "" } << true << QString() << QString();
}

void TestSaslClient::exchange()
{
    QFETCH(QByteArray, mechanism);
    QFETCH(QByteArray, initial);
    QFETCH(QList<QByteArray>, challenges);
    QFETCH(QList<QByteArray>, responses);
    QFETCH(bool, finished);
    QFETCH(QString, error);
    QFETCH(QString, refusal);

    SaslClient sasl;
    QVERIFY(sasl.start(mechanism, QStringLiteral("ann"), QStringLiteral("secret")));
    QCOMPARE(sasl.mechanism(), mechanism);
    QCOMPARE(sasl.hasInitialResponse(), initial != "-");
    if (initial != "-")
        QCOMPARE(QByteArray::fromBase64(sasl.initialResponse()), initial);
    QList<QByteArray> got;
    SaslClient::Result last = SaslClient::Result::Respond;
    for (const QByteArray &challenge : challenges) {
        QByteArray response;
        last = sasl.step(challenge, &response);
        if (last != SaslClient::Result::Respond)
            break;
        got << QByteArray::fromBase64(response);
    }
    QCOMPARE(got, responses);
    QCOMPARE(last == SaslClient::Result::Failed, !error.isEmpty());
    QCOMPARE(sasl.errorText(), error);
    QCOMPARE(sasl.finished(), finished);
    QCOMPARE(sasl.refusalText(), refusal);
}

void TestSaslClient::unknownMechanism()
{
    SaslClient sasl;
    QVERIFY(!SaslClient::supports("CRAM-MD5"));
    QVERIFY(!sasl.start("CRAM-MD5", QStringLiteral("ann"), QStringLiteral("secret")));
    QCOMPARE(sasl.errorText(), QStringLiteral("Sign-in method not supported: CRAM-MD5"));
    QVERIFY(!sasl.hasInitialResponse());
}

QTEST_GUILESS_MAIN(TestSaslClient)
#include "tst_saslclient.moc"
