#include "users/basesessionhandler.h"

#include "rest/sessionsettings.h"
#include "sessiontestaccess.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QRegularExpression>
#include <QtCore/QUuid>

#include <gtest/gtest.h>

using tesk::rest::BaseSessionHandler;
using tesk::rest::User;

namespace {

// Records what notify hands to the setters, in order.
class RecordingSessionHandler : public BaseSessionHandler
{
public:
    RecordingSessionHandler()
        : BaseSessionHandler(nullptr)
    {
    }

    bool addSession(const QString&, const QString&, const QString&, QString&, QString&) override { return false; }
    User getUserForSession(const QString&, const QString&, const QString&) override { return {}; }
    QString getTokenForSession(const QString&) override { return {}; }
    void setAllowCrossIpSessions(bool allow) override { calls << QStringLiteral("crossIp=%1").arg(text(allow)); }
    void setAllowDuplicateSession(bool allow) override { calls << QStringLiteral("duplicate=%1").arg(text(allow)); }
    void setSessionTimeout(int ms) override { calls << QStringLiteral("timeout=%1").arg(ms); }
    void setSessionAbsoluteTimeout(int ms) override { calls << QStringLiteral("absolute=%1").arg(ms); }
    bool removeSession(const QString&, QString&) override { return false; }
    bool removeSessionsByUser(const User&, QString&) override { return false; }
    bool removeOtherSessionsOfUser(const User&, const QString&, QString&) override { return false; }
    bool removeAllSessions(const QSet<QString>&) override { return false; }

    QStringList calls;

private:
    static QString text(bool value) { return value ? QStringLiteral("true") : QStringLiteral("false"); }
};

TEST(SessionTokenTest, TokensAre44Base64CharactersEndingInOnePadding)
{
    const RecordingSessionHandler handler;
    static const QRegularExpression shape(QStringLiteral("\\A[A-Za-z0-9+/]{43}=\\z"));
    for (const QString& user : {QString(), QStringLiteral("abc"), QStringLiteral("CORP/jörg")}) {
        const QString token = handler._generateToken(1700000000123, user);
        EXPECT_TRUE(shape.match(token).hasMatch()) << token.toStdString();
        EXPECT_FALSE(token.endsWith(QLatin1String("=="))) << token.toStdString();
    }
}

TEST(SessionTokenTest, TwoTokensOfOneUserInOneMillisecondDiffer)
{
    const RecordingSessionHandler handler;
    EXPECT_NE(handler._generateToken(1700000000123, QStringLiteral("abc")),
              handler._generateToken(1700000000123, QStringLiteral("abc")));
}

TEST(SessionTokenTest, ATokenHashesTheUuidTheTimeAndTheUserInThatOrder)
{
    const QUuid uuid(QStringLiteral("{1b4e28ba-2fa1-41d2-883f-0016d3cca427}"));
    const auto expected = [&](qint64 time) {
        // Base64 of the UUID's bytes, the decimal time, then "abc" as UTF-8.
        const QByteArray hashed = uuid.toRfc4122().toBase64() + QByteArray::number(time) + QByteArray("\x61\x62\x63");
        const QByteArray hex = QCryptographicHash::hash(hashed, QCryptographicHash::Md5).toHex();
        return QString::fromLatin1(hex.toBase64());
    };
    for (const qint64 time : {qint64(1700000000123), qint64(0), qint64(-5)}) {
        EXPECT_EQ(tesk::rest::BaseSessionHandlerTestAccess::tokenFor(uuid, time, QStringLiteral("abc")), expected(time))
            << time;
    }
    // The same three inputs, worked out once outside the program.
    EXPECT_EQ(tesk::rest::BaseSessionHandlerTestAccess::tokenFor(uuid, 1700000000123, QStringLiteral("abc")),
              QStringLiteral("ZDJkNGVjNWUwMDllNWRmYzUzYWM3Njk0OTA0NzU1OWY="));
}

TEST(SessionTokenTest, OnlyTheTwoLoopbackTextsAreLocal)
{
    const RecordingSessionHandler handler;
    const QList<std::pair<QString, bool>> cases{
        {QStringLiteral("127.0.0.1"), true},
        {QStringLiteral("::1"), true},
        {QString(), false},
        {QStringLiteral("localhost"), false},
        {QStringLiteral("::ffff:127.0.0.1"), false},
        {QStringLiteral("0:0:0:0:0:0:0:1"), false},
        {QStringLiteral("127.0.0.2"), false},
    };
    for (const auto& [address, local] : cases)
        EXPECT_EQ(handler.isLocalIp(address), local) << address.toStdString();
}

TEST(SessionSettingsTest, NotifyAppliesTheFourValuesInOrderWhateverTheKey)
{
    using namespace tesk::rest;
    struct Case
    {
        const char* name;
        QString key;
        QVariantMap settings;
        QStringList calls;
    };
    const QList<Case> cases{
        {"stored defaults", sessionsetting::PATH,
         {{sessionsetting::ALLOW_CROSS_IP, false},
          {sessionsetting::ALLOW_DUPLICATE, true},
          {sessionsetting::TIMEOUT, 300000},
          {sessionsetting::ABSOLUTE_TIMEOUT, 60000}},
         {"crossIp=false", "duplicate=true", "timeout=300000", "absolute=60000"}},
        {"another key", QStringLiteral("/admin/config/other"),
         {{sessionsetting::ALLOW_CROSS_IP, true}, {sessionsetting::TIMEOUT, 5}},
         {"crossIp=true", "duplicate=false", "timeout=5", "absolute=0"}},
        {"no keys at all", QString(), {}, {"crossIp=false", "duplicate=false", "timeout=0", "absolute=0"}},
    };
    for (const Case& c : cases) {
        RecordingSessionHandler handler;
        handler.notify(c.key, c.settings);
        EXPECT_EQ(handler.calls, c.calls) << c.name;
        EXPECT_EQ(handler.registerFor(), QList<QString>{sessionsetting::PATH}) << c.name;
    }
}

} // namespace
