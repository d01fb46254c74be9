// The shared session store: against the scripted stand-in built as "cshrd",
// which records every message and answers as the test says, for the exact
// records and time-outs; against our module on a test Redis for two core
// instances that share their sessions; and without the module at all.

#include "users/sharedsessionhandler.h"

#include "common/extension/cshrdwire.h"
#include "common/extension/extensionmanager.h"
#include "common/foundation/logtestsupport.h"
#include "common/foundation/serviceregistry.h"
#include "common/foundation/util/jsonutils.h"
#include "rest/configdb.h"
#include "rest/sessionsettings.h"
#include "sessiontestaccess.h"
#include "support/dbpgmodule.h"
#include "support/pgcluster.h"
#include "support/redistestserver.h"
#include "support/scriptedmodule.h"
#include "support/userfeatures.h"
#include "users/usermanager.h"
#include "users/usersettingkeys.h"

#include <QtCore/QTemporaryDir>
#include <QtCore/QUuid>

#include <gtest/gtest.h>

#include <memory>

using tesk::rest::SharedSessionHandler;
using tesk::rest::User;
namespace sessionsetting = tesk::rest::sessionsetting;
namespace mid = tesk::cshrd::mid;
using namespace testsupport::clients;

namespace tesk::rest {

class SharedSessionHandlerTestAccess
{
public:
    // Takes any callable, so a fixture can pass a lambda that reads a time the test changes later.
    static void setClock(SharedSessionHandler& handler, std::function<qint64()> clock)
    {
        handler.clock = std::move(clock);
    }
};

} // namespace tesk::rest

namespace {

using SharedAccess = tesk::rest::SharedSessionHandlerTestAccess;

const QString CSHRD = tesk::cshrd::moduleName();
// This text and the session id are distinctive because the log tests search the captured lines for
// them; a text that also occurs in ordinary messages would make those searches fail.
const QString TOKEN = QStringLiteral("stored-token-7f3a");
const QString SESSION = QStringLiteral("sid-5c1e9b");

// Both time-outs are in milliseconds and 0 switches one off. The duplicate flag stays false
// throughout, so the logins here run under the stricter setting.
QVariantMap sharedSettings(bool crossIp, qint64 timeout, qint64 absoluteTimeout)
{
    return {{sessionsetting::ALLOW_CROSS_IP, crossIp},
            {sessionsetting::ALLOW_DUPLICATE, false},
            {sessionsetting::TIMEOUT, timeout},
            {sessionsetting::ABSOLUTE_TIMEOUT, absoluteTimeout}};
}

// The messages as "mid" or, for a stored text, "mid timeout".
QStringList callsOf(const QVariantList& messages)
{
    // Only a stored text gets its time-out appended, since that is where the lifetime of a record
    // shows: mid 1020 with the timeout 86399 becomes "1020 86399", any other message just its
    // number.
    QStringList calls;
    for (const QVariant& message : messages) {
        const QVariantMap map = message.toMap();
        const int method = map.value(QStringLiteral("mid")).toInt();
        QString call = QString::number(method);
        if (method == mid::SetText)
            call += QLatin1Char(' ') + map.value(QStringLiteral("input")).toMap().value(QStringLiteral("timeout")).toString();
        calls.append(call);
    }
    return calls;
}

// The lines of the message id at the level ("ERROR", "DEBUG", "INFO") with the text.
QList<QString> logged(const QList<QString>& lines, quint64 id, const char* level, const QString& text)
{
    QList<QString> found;
    // The level must open the line with the blank after it, as in "[ERROR ", and the category must
    // be the shared session one. Matching the id and text alone would let a message at the wrong
    // level pass.
    for (const QString& line : testsupport::linesOf(lines, id, text))
        if (line.startsWith(QStringLiteral("[%1 ").arg(QLatin1String(level)))
            && line.contains(QStringLiteral("(common.rest.shared_session)")))
            found.append(line);
    return found;
}

// Local users "ann" (1) and "bob" (2) on the test cluster, and a handler on
// the scripted "cshrd" with a clock the test moves.
class SharedSessionScriptedIT : public testsupport::DbpgSuite<SharedSessionScriptedIT>
{
public:
    static constexpr const char* database = "sharedsession_it";
    static constexpr const char* instance = "sharedsession-it";
    static constexpr bool requireCluster = true;

protected:
    // Holds only because SetUp restarts the identity column and inserts ann first.
    static constexpr quint64 ANN = 1;

    void SetUp() override
    {
        ASSERT_NE(manager, nullptr);
        // RESTART IDENTITY sets the ids back to 1 for each test; without it ann would get a higher
        // id from the second test on and no longer match ANN. Neither user has settings, so their
        // password change point is 0.
        testsupport::runSql(setup, QStringLiteral(
            "TRUNCATE setup.shared_user, setup.shared_user_role RESTART IDENTITY;"
            "INSERT INTO setup.shared_user (name, directory_id, active) VALUES ('ann', 1, 1), ('bob', 1, 1)"));
        users.initFeature(manager, nullptr, nullptr);
        cshrd.init({});
        // Comes after init, as the reset goes through the loaded module. It keeps answers and
        // messages of an earlier test out of this one.
        testsupport::resetScriptedModule(cshrd, CSHRD);
        // The lambda loads the atomic at each call, so assigning to *time takes effect at the
        // handler's next look at the clock.
        SharedAccess::setClock(handler, [this] { return time->load(); });
    }
    void TearDown() override { cshrd.deinit(); }

    // A record of ann that passes every test at START: the address is HOST, both times are START,
    // and the password point 0 equals that of her row. The look-up cases change single members of
    // it, so a refusal can be put down to that one change.
    static QVariantMap storedRecord()
    {
        return {{SharedSessionHandler::SESSION_KEY_TOKEN, TOKEN},
                {SharedSessionHandler::SESSION_KEY_USER_ID, ANN},
                {SharedSessionHandler::SESSION_KEY_SOURCE_IP, HOST},
                {SharedSessionHandler::SESSION_KEY_LAST_LOGIN_POINT, START},
                {SharedSessionHandler::SESSION_KEY_LAST_PASSWORD_CHANGED_POINT, 0},
                {SharedSessionHandler::SESSION_KEY_ABSOLUTE_TIMEOUT, 0},
                {SharedSessionHandler::SESSION_KEY_LAST_USED_POINT, START}};
    }
    // The fetch answers the record as our module does: every value as text.
    void storeRecord(const QVariantMap& record)
    {
        testsupport::scriptModuleAnswerByMid(
            cshrd, CSHRD, mid::GetText,
            {{QStringLiteral("rc"), 0},
             {QStringLiteral("output"),
              QVariantMap{{QStringLiteral("exited"), QStringLiteral("true")},
                          {QStringLiteral("results"), tesk::mapToJson(record)}}}});
    }
    void answerMid(int method, const QVariantMap& answer)
    {
        testsupport::scriptModuleAnswerByMid(cshrd, CSHRD, method, answer);
    }
    QStringList calls() { return callsOf(testsupport::receivedModuleMessages(cshrd, CSHRD)); }

    tesk::rest::UserFeature users{nullptr, QString()};
    tesk::Extension::ExtensionManager cshrd{QList<QString>{CSHRD}, QStringLiteral(SCRIPTED_CSHRD_DIR)};
    // Declared after users and cshrd, whose addresses it takes; members are destroyed in reverse
    // order, so both outlive the handler.
    SharedSessionHandler handler{&users, &cshrd};
    std::shared_ptr<std::atomic<qint64>> time = std::make_shared<std::atomic<qint64>>(START);
};

TEST_F(SharedSessionScriptedIT, ALoginStoresTheCompactRecordForTheAbsoluteTimeOutOrADay)
{
    struct Case
    {
        const char* name;
        int absoluteTimeout;
        // In seconds and as text, while the setting is in milliseconds: 3600000 becomes "3600",
        // and 1999 / 1000 is cut to "1". Without an absolute time-out the record gets a day, 86400
        // seconds.
        QString timeout;
    };
    const Case cases[] = {
        {"no absolute time-out", 0, QStringLiteral("86400")},
        {"an hour", 3600000, QStringLiteral("3600")},
        {"rounded down", 1999, QStringLiteral("1")},
    };
    for (const Case& c : cases) {
        handler.notify(sessionsetting::PATH, sharedSettings(true, 300000, c.absoluteTimeout));
        QString token;
        QString error;
        // Logs in bob rather than ann, so that the user id expected below is 2 and not simply the
        // first id.
        ASSERT_TRUE(handler.addSession(QStringLiteral("bob"), SESSION, HOST, token, error)) << c.name;
        const QVariantList messages = testsupport::receivedModuleMessages(cshrd, CSHRD);
        // Exactly one message in each round, although nothing resets the module in the loop:
        // reading the messages also takes them out of its record.
        ASSERT_EQ(messages.size(), 1) << c.name;
        const QVariantMap message = messages.first().toMap();
        EXPECT_EQ(message.value("module").toString(), CSHRD);
        EXPECT_EQ(message.value("mid").toInt(), mid::SetText);
        const QVariantMap input = message.value("input").toMap();
        EXPECT_EQ(input.value("key").toString(), QStringLiteral("session_id:") + SESSION);
        EXPECT_EQ(input.value("timeout").toString(), c.timeout) << c.name;

        const QString value = input.value("value").toString();
        // None of the stored values contains a blank, so one found here could only come from the
        // formatting of the JSON.
        EXPECT_FALSE(value.contains(QLatin1Char(' '))) << "compact: " << value.toStdString();
        const QVariantMap record = tesk::jsonToMap(value);
        // The keys of a QVariantMap come sorted, so the expected names are in alphabetical order
        // and not in the order of writing.
        EXPECT_EQ(record.keys(), (QStringList{"absolute_timeout", "last_login_point", "last_pw_changed_point",
                                              "last_used_point", "source_ip", "token", "user_id"}));
        EXPECT_EQ(record.value("token").toString(), token);
        EXPECT_EQ(token.size(), 44);
        EXPECT_EQ(record.value("user_id").toULongLong(), 2u);
        EXPECT_EQ(record.value("source_ip").toString(), HOST);
        EXPECT_EQ(record.value("last_login_point").toLongLong(), START);
        EXPECT_EQ(record.value("last_used_point").toLongLong(), START);
        EXPECT_EQ(record.value("last_pw_changed_point").toULongLong(), 0u);
        // The record keeps the setting in milliseconds and unrounded, 1999 in the last case, where
        // the message's time-out is already cut to 1 second.
        EXPECT_EQ(record.value("absolute_timeout").toInt(), c.absoluteTimeout);
    }
}

TEST_F(SharedSessionScriptedIT, ALoginOfNoUserOrThatCannotBeStoredFails)
{
    QString token;
    QString error;
    // The user is looked up before anything is stored, so an unknown name sends no message at all.
    EXPECT_FALSE(handler.addSession(QStringLiteral("nobody"), SESSION, HOST, token, error));
    EXPECT_EQ(error, QStringLiteral("invalid_user"));
    EXPECT_TRUE(calls().isEmpty());

    testsupport::LogCapture log;
    answerMid(mid::SetText, {{"rc", 65535}, {"error", "SetText: server gone"}});
    EXPECT_FALSE(handler.addSession(QStringLiteral("ann"), SESSION, HOST, token, error));
    EXPECT_EQ(error, QStringLiteral("add_session"));
    // A token given out here would belong to a record that was never stored, so the caller must
    // not receive one.
    EXPECT_TRUE(token.isEmpty());
    const QList<QString> lines = log.sync();
    const QList<QString> stored = logged(lines, 5093, "ERROR", "Set session failed");
    ASSERT_EQ(stored.size(), 1);
    EXPECT_TRUE(stored.first().contains("user='ann'"));
    EXPECT_TRUE(stored.first().contains("error='SetText: server gone'"));
    // One failed store leaves two lines: this one from the call to the module, and 5093 from the
    // login, which adds the user and the module's error text.
    ASSERT_EQ(logged(lines, 5101, "ERROR", "Invoke failed").size(), 1) << "65535 is -1";
    // The member name last_login_point serves as a marker: it would turn up in a line that printed
    // the record, even if the token in it were unknown to the test.
    EXPECT_EQ(testsupport::linesGivingAway(lines, {SESSION, QStringLiteral("last_login_point")}), QList<QString>());
}

// One look-up of the stored record, by the settings, the record, the time,
// the address and the token: the user it answers and the messages it sends.
TEST_F(SharedSessionScriptedIT, ALookUpTestsTheRecordAndRewritesItWithTheTimeLeft)
{
    struct Case
    {
        const char* name;
        QVariantMap settings;
        QVariantMap changes; // to the stored record; an invalid value removes the member
        // The clock at the look-up. A record may carry times ahead of it, written by another
        // instance; such a negative age counts as 0. With a login at START + 5000 and a minute's
        // limit, the look-up at START stores 60 seconds and not 65.
        qint64 at;
        QString address;
        // An empty token skips the comparison, a different one deletes the record. A record that
        // itself has no token is refused even when the caller passes none.
        QString token;
        // The id of the user answered; 0 stands for no user.
        quint64 user;
        // The messages tell the outcomes apart. A fetch alone means the record was left as it was,
        // a fetch and a deletion that the session was ended, and a fetch and a store that it was
        // rewritten with its remaining lifetime.
        QStringList calls;
    };
    // The three settings share an idle limit of 300000 ms and differ in one point each: minute
    // adds an absolute limit of 60000 ms, strict refuses foreign addresses.
    const QVariantMap plain = sharedSettings(true, 300000, 0);
    const QVariantMap minute = sharedSettings(true, 300000, 60000);
    const QVariantMap strict = sharedSettings(false, 300000, 0);
    // The limit as a login under the minute settings would have stored it. The cases with minute
    // settings but without this change are sessions opened while no limit was set: the new one
    // applies to them too, so at START + 60001 the session ends and at START + 59000 it lives on
    // for 1 second.
    const QVariantMap minuteRecord{{"absolute_timeout", 60000}};
    const QString get = QString::number(mid::GetText);
    const QString del = QString::number(mid::DeleteKeys);
    // The seconds are the milliseconds left, cut down. With a minute's limit, 58500 ms after the
    // login leave 1500 ms and so 1, and 59500 ms leave 500 ms and so 0, which is still a store;
    // only when nothing is left, at 60000 ms, is the record deleted instead. Without a limit the
    // day counts from the login, not from the last use: after 300000 ms, 86400 - 300 gives 86100.
    const auto set = [](int seconds) { return QStringLiteral("%1 %2").arg(mid::SetText).arg(seconds); };
    // Edges to keep: idle for exactly 300000 ms passes and 300001 ms ends the session. In the
    // password case the record says 5 and the user's row 0, so a session ends on a difference, not
    // only on a later change. Records lacking a token, address, user, login time or use time, or
    // holding an empty text or 0 there, answer nobody and are neither deleted nor rewritten.
    const QList<Case> cases{
        {"a day from the login without an absolute time-out", plain, {}, START + 1000, HOST, TOKEN, ANN,
         {get, set(86399)}},
        {"1500 ms before the absolute deadline", minute, minuteRecord, START + 58500, HOST, TOKEN, ANN,
         {get, set(1)}},
        {"500 ms before the absolute deadline", minute, minuteRecord, START + 59500, HOST, TOKEN, ANN,
         {get, set(0)}},
        {"no time left deletes and still answers", minute, minuteRecord, START + 60000, HOST, TOKEN, ANN,
         {get, del}},
        {"a wrong token deletes", plain, {}, START, HOST, QStringLiteral("other"), 0, {get, del}},
        {"an empty token is not tested", plain, {}, START, HOST, QString(), ANN, {get, set(86400)}},
        {"a foreign address keeps the record", strict, {}, START, OTHER_HOST, TOKEN, 0, {get}},
        {"a foreign address with cross-address sessions on", plain, {}, START, OTHER_HOST, TOKEN, ANN,
         {get, set(86400)}},
        {"the two loopback addresses are one client", strict, {{"source_ip", LOOPBACK4}}, START, LOOPBACK6, TOKEN,
         ANN, {get, set(86400)}},
        {"a loopback session keeps a foreign address out", strict, {{"source_ip", LOOPBACK4}}, START, HOST, TOKEN, 0,
         {get}},
        {"idle exactly the time-out", plain, {}, START + 300000, HOST, TOKEN, ANN, {get, set(86100)}},
        {"idle longer than the time-out", plain, {}, START + 300001, HOST, TOKEN, 0, {get, del}},
        {"no idle test without a time-out", sharedSettings(true, 0, 0), {{"last_login_point", START + 999000},
         {"last_used_point", START + 999000}}, START + 999000 + 86000000, HOST, TOKEN, ANN, {get, set(400)}},
        {"the password changed after the login", plain, {{"last_pw_changed_point", 5}}, START, HOST, TOKEN, 0,
         {get, del}},
        {"raising the absolute time-out ends an older session", minute, {}, START + 60001, HOST, TOKEN, 0,
         {get, del}},
        {"raising the absolute time-out keeps a younger one", minute, {}, START + 59000, HOST, TOKEN, ANN,
         {get, set(1)}},
        {"another instance's use ahead of this clock is no idleness", plain, {{"last_used_point", START + 5000}},
         START, HOST, TOKEN, ANN, {get, set(86400)}},
        {"another instance's login ahead of this clock is no age", minute,
         {{"last_login_point", START + 5000}, {"last_used_point", START + 5000}}, START, HOST, TOKEN, ANN,
         {get, set(60)}},
        {"no token", plain, {{"token", QVariant()}}, START, HOST, QString(), 0, {get}},
        {"an empty token", plain, {{"token", ""}}, START, HOST, QString(), 0, {get}},
        {"no address", plain, {{"source_ip", QVariant()}}, START, HOST, TOKEN, 0, {get}},
        {"an empty address", plain, {{"source_ip", ""}}, START, HOST, TOKEN, 0, {get}},
        {"no user", plain, {{"user_id", QVariant()}}, START, HOST, TOKEN, 0, {get}},
        {"user 0", plain, {{"user_id", 0}}, START, HOST, TOKEN, 0, {get}},
        {"no login time", plain, {{"last_login_point", QVariant()}}, START, HOST, TOKEN, 0, {get}},
        {"login time 0", plain, {{"last_login_point", 0}}, START, HOST, TOKEN, 0, {get}},
        {"no use time", plain, {{"last_used_point", QVariant()}}, START, HOST, TOKEN, 0, {get}},
        {"use time 0", plain, {{"last_used_point", 0}}, START, HOST, TOKEN, 0, {get}},
    };
    for (const Case& c : cases) {
        // Clears the messages and answers of the case before, so that calls() below holds this
        // look-up's messages only.
        testsupport::resetScriptedModule(cshrd, CSHRD);
        handler.notify(sessionsetting::PATH, c.settings);
        QVariantMap record = storedRecord();
        for (auto it = c.changes.cbegin(); it != c.changes.cend(); ++it) {
            // An invalid value put into the map would leave the member there without a value;
            // removing it makes a record that really lacks it.
            if (it.value().isValid())
                record.insert(it.key(), it.value());
            else
                record.remove(it.key());
        }
        storeRecord(record);
        *time = c.at;
        EXPECT_EQ(handler.getUserForSession(SESSION, c.address, c.token).id(), c.user) << c.name;
        EXPECT_EQ(calls(), c.calls) << c.name;
    }
}

TEST_F(SharedSessionScriptedIT, AnEmptyRecordIsNoSessionAndAFailedFetchIsLogged)
{
    testsupport::LogCapture log;
    // Two forms of nothing found: no record under the key, and below a record that is an empty
    // JSON object. Both are ordinary outcomes, logged at DEBUG and not as errors.
    answerMid(mid::GetText, {{"rc", 0}, {"output", QVariantMap{{"exited", "false"}, {"results", ""}}}});
    EXPECT_EQ(handler.getUserForSession(SESSION, HOST, TOKEN).id(), 0u);
    EXPECT_TRUE(handler.getTokenForSession(SESSION).isEmpty());
    answerMid(mid::GetText, {{"rc", 0}, {"output", QVariantMap{{"exited", "true"}, {"results", "{}"}}}});
    EXPECT_EQ(handler.getUserForSession(SESSION, HOST, TOKEN).id(), 0u);
    EXPECT_EQ(logged(log.sync(), 5095, "DEBUG", "Session not found").size(), 2);

    const QString record = tesk::mapToJson(storedRecord());
    // The failed answer carries a complete, valid record all the same. The handler must go by rc
    // and not use it, and must not copy the output into the log, where the nested key would show
    // the session id.
    answerMid(mid::GetText,
              {{"rc", 65535},
               {"error", "GetText: no connection"},
               {"output", QVariantMap{{"results", record}, {"nested", QVariantMap{{"key", SESSION}}}}}});
    EXPECT_EQ(handler.getUserForSession(SESSION, HOST, TOKEN).id(), 0u);
    EXPECT_TRUE(handler.getTokenForSession(SESSION).isEmpty());
    const QList<QString> lines = log.sync();
    // The cache out of reach: its outage says so, each failed call only at DEBUG.
    EXPECT_EQ(logged(lines, 5094, "DEBUG", "Get session failed").size(), 1);
    // The two look-ups have ids of their own, 5094 for the user and 5097 for the token, while each
    // of them adds a 5101 for its call to the module.
    EXPECT_EQ(logged(lines, 5097, "DEBUG", "Get session failed").size(), 1);
    EXPECT_EQ(logged(lines, 5101, "DEBUG", "Invoke failed").size(), 2);
    EXPECT_TRUE(testsupport::linesOf(lines, 5094).first().contains("GetText: no connection"));
    EXPECT_EQ(testsupport::linesGivingAway(lines, {SESSION, TOKEN, QStringLiteral("last_login_point")}),
              QList<QString>());
}

TEST_F(SharedSessionScriptedIT, ALookUpThatCannotRewriteTheRecordAnswersNobody)
{
    testsupport::LogCapture log;
    storeRecord(storedRecord());
    // The fetched record is valid, so the refusal below comes from the failed rewrite alone. Here
    // rc is a plain -1, which counts as a failure just as 65535 does.
    answerMid(mid::SetText, {{"rc", -1}, {"error", "SetText: read only"}});
    EXPECT_EQ(handler.getUserForSession(SESSION, HOST, TOKEN).id(), 0u);
    const QList<QString> found = logged(log.sync(), 5096, "ERROR", "Update last seen failed");
    ASSERT_EQ(found.size(), 1);
    EXPECT_TRUE(found.first().contains("Update last seen failed"));
    EXPECT_TRUE(found.first().contains("SetText: read only"));
}

TEST_F(SharedSessionScriptedIT, RemovingASessionTellsNoneFromAFailure)
{
    struct Case
    {
        const char* name;
        QVariantMap answer;
        bool removed;
        QString error;
        int logged;
    };
    // The count of deleted records, sent as text, decides between the first two: "0" is a
    // successful call that found nothing, so it reports session_id and logs nothing. Only a failed
    // call reports remove_session and is logged.
    const QList<Case> cases{
        {"one record deleted", {{"rc", 0}, {"output", QVariantMap{{"results", "1"}}}}, true, QString(), 0},
        {"no record", {{"rc", 0}, {"output", QVariantMap{{"results", "0"}}}}, false, "session_id", 0},
        {"the deletion failed", {{"rc", 65535}, {"error", "DeleteKeys: gone"}}, false, "remove_session", 1},
    };
    for (const Case& c : cases) {
        // A capture for each case, so that the lines counted below are those of this case.
        testsupport::LogCapture log;
        answerMid(mid::DeleteKeys, c.answer);
        QString error;
        EXPECT_EQ(handler.removeSession(SESSION, error), c.removed) << c.name;
        EXPECT_EQ(error, c.error) << c.name;
        EXPECT_EQ(logged(log.sync(), 5098, "ERROR", "Remove session failed").size(), c.logged) << c.name;
    }
    const QVariantList messages = testsupport::receivedModuleMessages(cshrd, CSHRD);
    // One message for each case, the failed one included, so a failed deletion is not tried again.
    ASSERT_EQ(messages.size(), 3);
    EXPECT_EQ(messages.first().toMap().value("input").toMap().value("keys").toStringList(),
              QStringList{QStringLiteral("session_id:") + SESSION});
}

TEST_F(SharedSessionScriptedIT, RemovingByUserOrAllDeletesNothingAndSaysSo)
{
    testsupport::LogCapture log;
    QString error;
    // True means here only that nothing went wrong: no message is sent and the records stay. After
    // a password change they end at their next look-up, when their password point no longer
    // matches the user's.
    EXPECT_TRUE(handler.removeSessionsByUser(users.getUserById(ANN), error));
    EXPECT_TRUE(handler.removeAllSessions({}));
    EXPECT_TRUE(error.isEmpty());
    EXPECT_TRUE(calls().isEmpty());
    const QList<QString> lines = log.sync();
    EXPECT_EQ(logged(lines, 5099, "INFO", "Instance-mode core doesn't support removing session by user").size(), 1);
    EXPECT_EQ(logged(lines, 5100, "INFO", "Instance-mode core doesn't support removing all sessions").size(), 1);
}

TEST_F(SharedSessionScriptedIT, ASecondLoginKeepsTheFirstWhateverTheDuplicateFlag)
{
    handler.setAllowDuplicateSession(false);
    QString first;
    QString second;
    QString error;
    ASSERT_TRUE(handler.addSession(QStringLiteral("ann"), QStringLiteral("s1"), HOST, first, error));
    ASSERT_TRUE(handler.addSession(QStringLiteral("ann"), QStringLiteral("s2"), HOST, second, error));
    const QVariantList messages = testsupport::receivedModuleMessages(cshrd, CSHRD);
    QStringList keys;
    for (const QVariant& message : messages)
        keys << QString::number(message.toMap().value("mid").toInt()) + QLatin1Char(' ')
                    + message.toMap().value("input").toMap().value("key").toString();
    // Each login stores under its own key and sends nothing else, so the first record stays
    // although the flag forbids duplicates.
    EXPECT_EQ(keys, (QStringList{"1020 session_id:s1", "1020 session_id:s2"})) << "no deletion of the first";
    // The tokens differ even though user, address and clock are the same for both logins.
    EXPECT_NE(first, second);
}

TEST_F(SharedSessionScriptedIT, WithoutTheModuleALoginFailsAndTheLogKeepsTheRecordOut)
{
    // An extension manager without modules throws at every message.
    tesk::Extension::ExtensionManager none{QList<QString>{}, QStringLiteral(SCRIPTED_CSHRD_DIR)};
    // Needs a handler of its own, since the fixture's is bound to the manager that has the module.
    SharedSessionHandler unloaded{&users, &none};
    testsupport::LogCapture log;
    QString token;
    QString error;
    EXPECT_FALSE(unloaded.addSession(QStringLiteral("ann"), SESSION, HOST, token, error));
    EXPECT_EQ(error, QStringLiteral("add_session"));
    // The exception must not leave the handler: the look-up answers no user, just as it does for a
    // missing record.
    EXPECT_EQ(unloaded.getUserForSession(SESSION, HOST, TOKEN).id(), 0u);
    const QList<QString> lines = log.sync();
    const QList<QString> stored = logged(lines, 5093, "ERROR", "Set session failed");
    ASSERT_EQ(stored.size(), 1);
    EXPECT_TRUE(stored.first().contains("exception Extension 'cshrd' not found")) << stored.first().toStdString();
    const QList<QString> thrown = logged(lines, 5102, "DEBUG", "Failed to invoke extension");
    // One line for the store and one for the fetch. The store came first, so the first line must
    // name its message, 1020.
    ASSERT_EQ(thrown.size(), 2);
    EXPECT_TRUE(thrown.first().contains("Extension 'cshrd' not found"));
    EXPECT_TRUE(thrown.first().contains("1020")) << "the request, without its key and value";
    // The failed fetch tested further up logs the same id at DEBUG; with no module to answer, it
    // is an ERROR.
    EXPECT_EQ(logged(lines, 5094, "ERROR", "Get session failed").size(), 1);
    EXPECT_EQ(testsupport::linesGivingAway(lines, {SESSION, TOKEN, QStringLiteral("last_login_point")}),
              QList<QString>());
}

// Two core instances, each with its store, user manager and shared session
// handler, over one loaded "cshrd" on the test Redis and the users of the
// test cluster: the first-start account (1), "ann" (2).
class SharedSessionCshrdIT : public testsupport::DbpgSuite<SharedSessionCshrdIT>
{
public:
    static constexpr const char* database = "sharedsession_cshrd_it";
    static constexpr const char* instance = "sharedsession-cshrd-it";
    static constexpr bool requireCluster = true;

protected:
    struct Instance
    {
        // A folder for each instance, so that a session known to both can have reached the other
        // only through what they share, not through files.
        QTemporaryDir dataFolder;
        tesk::ServiceRegistry services;
        tesk::rest::ConfigDb store;
        // Declared last and so destroyed first, while the store, the services and the folder it
        // works with still exist.
        std::unique_ptr<tesk::rest::UserManager> users;
    };

    void SetUp() override
    {
        ASSERT_NE(manager, nullptr);
        testsupport::RedisServers* servers = testsupport::redisServers();
        // Fails the test rather than skipping it when there is no server. The assertion leaves
        // SetUp at once, with the instances still null.
        ASSERT_TRUE(servers && servers->shared) << "no test Redis server";
        cshrd.init({{CSHRD, servers->shared->setup()}});
        // Has to come before the instances start: the first-start account then takes id 1, and
        // ann, inserted after them, id 2.
        testsupport::clearUserTables(setup);
        for (auto& made : instances) {
            made = std::make_unique<Instance>();
            made->store.init(manager);
            tesk::rest::UserFeature* feature =
                testsupport::addUserFeatures(made->store, made->services, made->dataFolder.path());
            ASSERT_NE(feature, nullptr);
            made->users = std::make_unique<tesk::rest::UserManager>(made->dataFolder.path());
            made->users->init(&made->store, new SharedSessionHandler(feature, &cshrd));
        }
        // The empty settings give ann a password change point of 0, which the records of the
        // logins take over.
        testsupport::runSql(setup, QStringLiteral("INSERT INTO setup.shared_user (name, directory_id, active, "
                                                  "settings) VALUES ('ann', 1, 1, '{}')"));
        // Read back by name instead of being assumed, which also shows that the instance sees a
        // row inserted after its start.
        ann = instances[0]->users->validateUsername(QStringLiteral("ann")).id();
        ASSERT_NE(ann, 0u);
    }
    // GoogleTest calls this even when SetUp stopped at an assertion, hence the test for a missing
    // instance. The order matters: the sessions are removed while the module still works, then the
    // handlers go, and only then is the module they use shut down.
    void TearDown() override
    {
        QString ignored;
        // Redis would otherwise keep the records until they time out, beyond the end of the test.
        // Sessions that a test has already ended only give an error, which is ignored.
        for (const QString& id : opened)
            if (instances[0])
                instances[0]->users->removeSession(id, ignored);
        for (auto& made : instances)
            made.reset();
        cshrd.deinit();
    }

    tesk::rest::UserManager& on(int instance) { return *instances[instance]->users; }

    // A new session of ann through the instance; its id.
    QString login(int instance)
    {
        // A fresh id for each login keeps tests and runs on the same Redis from meeting each
        // other's records.
        const QString id = QUuid::createUuid().toString(QUuid::Id128);
        // Noted before the login, so that TearDown also removes a session whose login fails later
        // on.
        opened.append(id);
        QString token;
        QString error;
        on(instance).addSession(QStringLiteral("ann"), id, HOST, token, error);
        EXPECT_TRUE(error.isEmpty()) << error.toStdString();
        EXPECT_FALSE(token.isEmpty());
        return id;
    }
    // Looks up from HOST, the address used by login(), and without a token. It is not a mere read:
    // a look-up renews the record or, if the session is over, deletes it, so the order of the
    // calls in a test counts.
    quint64 userOf(int instance, const QString& id) { return on(instance).getUserForSession(id, HOST).id(); }

    // What a password change leaves in the store.
    void changePassword(qint64 at)
    {
        // Writes straight to the table, past both user managers, and replaces the settings as a
        // whole. No instance is told, so a look-up has to find the new value by itself.
        testsupport::runSql(setup, QStringLiteral("UPDATE setup.shared_user SET settings = '{\"%1\": %2}' "
                                                  "WHERE name = 'ann'")
                                       .arg(tesk::rest::usersetting::PASSWORD_CHANGED)
                                       .arg(at));
    }

    tesk::Extension::ExtensionManager cshrd{QList<QString>{CSHRD}, QStringLiteral(QUILLON_MODULE_DIR)};
    // Declared after cshrd, so that the handlers inside go before the module manager they point
    // to.
    std::unique_ptr<Instance> instances[2];
    QStringList opened;
    quint64 ann = 0;
};

TEST_F(SharedSessionCshrdIT, ASessionOfOneInstanceIsEveryInstancesUntilOneEndsIt)
{
    const QString id = login(0);
    EXPECT_EQ(userOf(1, id), ann);
    EXPECT_EQ(userOf(0, id), ann);
    EXPECT_EQ(on(1).getUserForSessionAndToken(id, HOST, on(0).getSessionHandler()->getTokenForSession(id)).id(), ann)
        << "the token one instance gave out holds on the other";
    // The wrong token deletes the record in Redis, so this has to follow the look-ups that need
    // the session.
    EXPECT_EQ(on(1).getUserForSessionAndToken(id, HOST, QStringLiteral("forged")).id(), 0u);
    EXPECT_EQ(userOf(0, id), 0u) << "the wrong token ended it everywhere";

    // Needs a new session because the first is gone; it is opened on one instance and ended by the
    // other, the reverse of the way it was looked up above.
    const QString other = login(1);
    QString error;
    EXPECT_TRUE(on(0).removeSession(other, error)) << error.toStdString();
    EXPECT_EQ(userOf(0, other), 0u);
    EXPECT_EQ(userOf(1, other), 0u);
    // The record is already deleted, so the second removal reports session_id, the answer for no
    // such session, and not a failure.
    EXPECT_FALSE(on(1).removeSession(other, error));
    EXPECT_EQ(error, QStringLiteral("session_id"));
}

TEST_F(SharedSessionCshrdIT, ALoginUnderAStoredSessionIdReplacesItsRecord)
{
    const QString id = login(0);
    const QString first = on(1).getSessionHandler()->getTokenForSession(id);
    QString token;
    QString error;
    // Same id but another address, so the look-up below can show that the address was replaced
    // along with the token.
    on(1).addSession(QStringLiteral("ann"), id, OTHER_HOST, token, error);
    ASSERT_TRUE(error.isEmpty()) << error.toStdString();
    EXPECT_NE(token, first);
    EXPECT_EQ(on(0).getSessionHandler()->getTokenForSession(id), token);
    // Asks from the new address, so that only the old token can be the reason for the refusal. It
    // comes last because a wrong token deletes the record.
    EXPECT_EQ(on(0).getUserForSessionAndToken(id, OTHER_HOST, first).id(), 0u) << "the old token is gone";
}

TEST_F(SharedSessionCshrdIT, APasswordChangeKeepsTheChangingSessionAndEndsTheOthers)
{
    const QString changing = login(0);
    const QString other = login(1);
    // Both records were stored with the point 0, so from here on both are out of date.
    changePassword(1800000000000);
    QString error;
    // Must run before any look-up of the changing session, which would find the old point and
    // delete the record. Its record has to receive the new point to survive; the other keeps 0.
    EXPECT_TRUE(on(0).removeOtherSessionsOfUser(ann, changing, error)) << error.toStdString();

    EXPECT_EQ(userOf(1, changing), ann);
    EXPECT_EQ(userOf(0, changing), ann);
    // Not ended by the call above but by this look-up, which finds the points differing. The token
    // is therefore asked for only afterwards.
    EXPECT_EQ(userOf(1, other), 0u);
    EXPECT_TRUE(on(0).getSessionHandler()->getTokenForSession(other).isEmpty()) << "the look-up deleted it";
}

TEST_F(SharedSessionCshrdIT, AfterAResetRemovingTheUsersSessionsLogsAndTheyEndAtTheirNextLookUp)
{
    const QString first = login(0);
    const QString second = login(1);
    changePassword(1800000000000);
    testsupport::LogCapture log;
    QString error;
    // Returns true and logs, but leaves both records in Redis; no session is spared here, unlike
    // after removeOtherSessionsOfUser.
    EXPECT_TRUE(on(1).removeSessionsByUser(ann, error));
    EXPECT_EQ(logged(log.sync(), 5099, "INFO", "Instance-mode core doesn't support removing session by user").size(),
              1);
    // Each session is looked up on the instance that did not open it, so its end depends on the
    // shared record and the user's row, not on anything the opening instance remembers.
    EXPECT_EQ(userOf(0, second), 0u);
    EXPECT_EQ(userOf(1, first), 0u);
}

} // namespace
