// The SASL client both engines share: what it answers to each challenge,
// and how it fails, without any server.

#include "derivationgate.h"
#include "privatehome.h"
#include "saslclient.h"

#include <QTest>

#include <memory>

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
    void scramCost_data();
    void scramCost();
    void challengeWhileDeriving_data();
    void challengeWhileDeriving();

private:
    /// A SCRAM client with its first message sent; the server's first
    /// message for it, with `rest` after the nonce.
    static QByteArray serverFirst(SaslClient &sasl, const QByteArray &rest);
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

QByteArray TestSaslClient::serverFirst(SaslClient &sasl, const QByteArray &rest)
{
    if (!sasl.start("SCRAM-SHA-256", QStringLiteral("ann"), QStringLiteral("secret")))
        return {};
    // "n,,n=ann,r=<nonce>"
    const QByteArray first = QByteArray::fromBase64(sasl.initialResponse());
    return ("r=" + first.mid(first.indexOf(",r=") + 3) + rest).toBase64();
}

// The iteration count is weighed before anything is computed: the highest
// allowed one is worked out on a worker thread, anything above it, or no
// count at all, ends the exchange without a round of hashing.
void TestSaslClient::scramCost_data()
{
    QTest::addColumn<QByteArray>("rest"); // after the server's nonce
    QTest::addColumn<int>("limit"); // 0: the shipped one
    QTest::addColumn<QString>("error"); // empty: answered

    const QString tooCostly = QStringLiteral("Server asks for an unreasonable sign-in cost");
    const QString notValid = QStringLiteral("Server sent a sign-in challenge that is not valid");
    const QByteArray salt = ",s=" + QByteArray("saltsalt").toBase64();
    QTest::newRow("highest count taken") << "srv" + salt + ",i=100000" << 0 << QString();
    QTest::newRow("one above") << "srv" + salt + ",i=100001" << 0 << tooCostly;
    QTest::newRow("past any integer") << "srv" + salt + ",i=" + QByteArray(40, '9') << 0 << tooCostly;
    QTest::newRow("extension after the count") << "srv" + salt + ",i=2000000,x=1" << 0 << tooCostly;
    QTest::newRow("a lower cap") << "srv" + salt + ",i=11" << 10 << tooCostly;
    QTest::newRow("no count") << "srv" + salt << 0 << notValid;
    QTest::newRow("count zero") << "srv" + salt + ",i=0" << 0 << notValid;
    QTest::newRow("count not a number") << "srv" + salt + ",i=12a" << 0 << notValid;
    QTest::newRow("no salt") << QByteArray("srv,i=4096") << 0 << notValid;
}

void TestSaslClient::scramCost()
{
    QFETCH(QByteArray, rest);
    QFETCH(int, limit);
    QFETCH(QString, error);
    DerivationGate gate;
    gate.open();
    SaslClient::setScramIterationLimit(limit);
    const auto restore = qScopeGuard([] { SaslClient::setScramIterationLimit(0); });

    SaslClient sasl;
    const QByteArray challenge = serverFirst(sasl, rest);
    QVERIFY(!challenge.isEmpty());
    QByteArray response;
    int answers = 0;
    SaslClient::Result later = SaslClient::Result::Failed;
    const SaslClient::Result result
        = sasl.step(challenge, &response, [&](SaslClient::Result r, const QByteArray &answer) {
              ++answers;
              later = r;
              response = answer;
          });

    if (!error.isEmpty()) {
        QCOMPARE(result, SaslClient::Result::Failed);
        QCOMPARE(sasl.errorText(), error);
        QCOMPARE(gate.runs(), 0);
        return;
    }
    QCOMPARE(result, SaslClient::Result::Pending);
    QVERIFY(sasl.busy());
    QTRY_COMPARE_WITH_TIMEOUT(answers, 1, 20000);
    QCOMPARE(later, SaslClient::Result::Respond);
    QVERIFY(!sasl.busy());
    QVERIFY(gate.offLoopThread());
    QCOMPARE(gate.iterations(), SaslClient::MaxScramIterations);
    QVERIFY(QByteArray::fromBase64(response).startsWith("c=biws,r="));
    QVERIFY(QByteArray::fromBase64(response).contains(",p="));
}

// While the key is worked out, the exchange may end: by a challenge that
// cannot have waited for the answer, by a new start or by the client's end.
// The answer then never arrives.
void TestSaslClient::challengeWhileDeriving_data()
{
    QTest::addColumn<int>("how"); // 0: a second challenge, 1: started again, 2: destroyed
    QTest::newRow("a second challenge") << 0;
    QTest::newRow("started again") << 1;
    QTest::newRow("destroyed") << 2;
}

void TestSaslClient::challengeWhileDeriving()
{
    QFETCH(int, how);
    DerivationGate gate;
    auto sasl = std::make_unique<SaslClient>();
    const QByteArray challenge = serverFirst(*sasl, ",s=c2FsdA==,i=4096");
    QByteArray response;
    int answers = 0;
    const auto later = [&answers](SaslClient::Result, const QByteArray &) { ++answers; };
    QCOMPARE(sasl->step(challenge, &response, later), SaslClient::Result::Pending);
    QTRY_VERIFY(gate.waiting());

    if (how == 0) {
        QCOMPARE(sasl->step(challenge, &response, later), SaslClient::Result::Failed);
        QCOMPARE(sasl->errorText(), QStringLiteral("Server sent a sign-in challenge that is not valid"));
    } else if (how == 1) {
        QVERIFY(sasl->start("PLAIN", QStringLiteral("ann"), QStringLiteral("secret")));
    } else {
        sasl.reset();
    }
    if (sasl)
        QVERIFY(!sasl->busy());
    gate.open();
    QThreadPool::globalInstance()->waitForDone();
    QCoreApplication::sendPostedEvents();
    QVERIFY(gate.opened());
    QCOMPARE(answers, 0);
}

QTEST_GUILESS_MAIN(TestSaslClient)
#include "tst_saslclient.moc"
