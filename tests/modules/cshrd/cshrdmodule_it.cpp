/*
 * Sends calls through a real extension manager to the cshrd module, with the shared Redis test
 * server behind it, and compares each answer's return code, error text and output with fixed
 * expectations. The fixture holds one CshrdClient per test: results() serves where a call has to
 * succeed, call() where the whole answer matters. Keys made by cache.key() carry a prefix unique
 * to that client, so tests on the same server do not meet, and the client deletes them when it
 * goes. The connection state test starts a server of its own, because it changes the password that
 * other tests would log in with.
 */
#include "modules/cshrd/cshrdtestsupport.h"

#include <QtCore/QElapsedTimer>

namespace cshrdmodule_it {

using namespace cshrdtest;
namespace rc = tesk::cshrd::rc;

class CshrdModuleIT : public testing::Test
{
protected:
    // The server pointer has to be checked before setup() is read from it. A failed ASSERT here
    // makes gtest skip the test body, so the tests can use server and cache without checks of
    // their own.
    void SetUp() override
    {
        server = sharedServer();
        ASSERT_NE(server, nullptr);
        ASSERT_TRUE(cache.setUp(server->setup()));
    }

    // Whether the key is gone within the bound; how long that took.
    bool goneWithin(const QString& name, int boundMs, qint64& tookMs)
    {
        // The clock starts with this call, not when the key was written, so the time reported is
        // shorter than the key's real life by whatever the caller did in between.
        QElapsedTimer elapsed;
        elapsed.start();
        while (elapsed.elapsed() < boundMs) {
            const QVariantMap answer = cache.call(mid::GetText, {{key::key(), name}});
            // In a GetText answer "exited" is true while the key is there and false when it is
            // missing, so a false ends the wait.
            if (!answer.value(key::output()).toMap().value(key::exited()).toBool()) {
                // Set on success and left as it was on a timeout, so callers start it with a value
                // of their own.
                tookMs = elapsed.elapsed();
                return true;
            }
            // The pause keeps the loop from flooding the server; it also means the time reported
            // can be some 50 ms later than the moment the key went.
            QThread::msleep(50);
        }
        return false;
    }

    // Borrowed from the test environment, which keeps it running for the other tests; the fixture
    // neither stops nor deletes it.
    testsupport::RedisTestServer* server = nullptr;
    CshrdClient cache;
};

TEST_F(CshrdModuleIT, FieldsComeBackAsTextInTheOrderAskedAndMissingOnesEmpty)
{
    const QString record = cache.key("record");
    // The number is -(2^53 + 1), which a double cannot hold: a value passed through one would come
    // back ending in 992. The null text has to be stored as a field with an empty text, not
    // refused.
    cache.results(mid::SetFields, {{key::key(), record},
                                   {key::value(), QVariantMap{{"text", "héllo"},
                                                              {"number", qint64(-9007199254740993)},
                                                              {"flag", true},
                                                              {"off", false},
                                                              {"empty", QString()}}}});
    // The fields are asked for in an order that differs from the map's own sorted one, so an
    // answer in map order would not match. "missing" and "empty" both come back as "", so this
    // method does not tell an absent field from an empty one. QVariants of unlike types compare
    // unequal here, so the answer has to be a list of texts, with true read back as "true".
    EXPECT_EQ(cache.results(mid::GetFields, {{key::key(), record},
                                             {key::fields(), QVariantList{"flag", "missing", "text", "number", "off",
                                                                          "empty"}}}),
              QVariant(QVariantList{"true", "", "héllo", "-9007199254740993", "false", ""}));
    // A field list may also come as texts.
    EXPECT_EQ(cache.results(mid::GetFields, {{key::key(), record}, {key::fields(), QStringList{"text"}}}),
              QVariant(QVariantList{"héllo"}));
}

TEST_F(CshrdModuleIT, SettingFieldsLeavesTheOtherFieldsOfTheHash)
{
    const QString record = cache.key("record");
    cache.results(mid::SetFields, {{key::key(), record}, {key::value(), QVariantMap{{"a", 1}, {"b", 2}}}});
    // "b" is in both writes and "c" in the second alone: the result 1, 3, x shows that a write
    // merges into the hash instead of replacing it.
    cache.results(mid::SetFields, {{key::key(), record}, {key::value(), QVariantMap{{"b", 3}, {"c", "x"}}}});
    EXPECT_EQ(cache.results(mid::GetAllFields, {{key::key(), record}}),
              QVariant(QVariantMap{{"a", "1"}, {"b", "3"}, {"c", "x"}}));

    // Naming a field that is not there is no failure: results() would fail the test on a negative
    // return code.
    cache.results(mid::DeleteFields, {{key::key(), record}, {key::fields(), QVariantList{"a", "missing"}}});
    EXPECT_EQ(cache.results(mid::GetAllFields, {{key::key(), record}}), QVariant(QVariantMap{{"b", "3"}, {"c", "x"}}));
}

TEST_F(CshrdModuleIT, AMissingKeyHasNoFields)
{
    const QVariant all = cache.results(mid::GetAllFields, {{key::key(), cache.key("missing")}});
    // The type is checked first because toMap() on an invalid QVariant gives an empty map too;
    // without this line an answer with no result at all would pass.
    EXPECT_EQ(all.typeId(), QMetaType::QVariantMap);
    EXPECT_TRUE(all.toMap().isEmpty());
}

TEST_F(CshrdModuleIT, IncrementingAMissingFieldCountsFromZero)
{
    const QString record = cache.key("counter");
    // The same input is sent twice, so the second answer shows that the first increment was
    // stored: 0 + 1 = 1, then 1 + 1 = 2.
    const QVariantMap input{{key::key(), record}, {key::field(), "n"}, {key::increment(), qint64(1)}};
    EXPECT_EQ(cache.results(mid::IncrementField, input), QVariant("1"));
    EXPECT_EQ(cache.results(mid::IncrementField, input), QVariant("2"));
    // 2 - 5000000000 = -4999999998. Both the step and the sum lie outside 32 bits, so a narrowing
    // anywhere on the way would show. The new value is answered as text, like the fields read
    // back.
    EXPECT_EQ(cache.results(mid::IncrementField, {{key::key(), record}, {key::field(), "n"},
                                                  {key::increment(), qint64(-5000000000)}}),
              QVariant("-4999999998"));
}

TEST_F(CshrdModuleIT, DeletingKeysAnswersHowManyWereRemoved)
{
    const QString first = cache.key("first");
    const QString second = cache.key("second");
    cache.results(mid::SetFields, {{key::key(), first}, {key::value(), QVariantMap{{"a", 1}}}});
    cache.results(mid::AddMembers, {{key::key(), second}, {key::members(), QVariantList{"m"}}});
    // One hash, one set and one key that was never written: the answer counts the two that
    // existed, whatever their type, and not the three that were named.
    EXPECT_EQ(cache.results(mid::DeleteKeys, {{key::keys(), QStringList{first, second, cache.key("missing")}}}),
              QVariant("2"));
    EXPECT_TRUE(cache.results(mid::GetAllFields, {{key::key(), first}}).toMap().isEmpty());
    // Redis itself refuses a DEL without any key, yet an empty list has to be answered as zero
    // removed keys and not as a failure.
    EXPECT_EQ(cache.results(mid::DeleteKeys, {{key::keys(), QStringList{}}}), QVariant("0"));
}

TEST_F(CshrdModuleIT, SetMembersAreAddedListedAndRemoved)
{
    const QString set = cache.key("set");
    // The number 7 is stored as the text "7", which is how it is expected back below.
    cache.results(mid::AddMembers, {{key::key(), set}, {key::members(), QVariantList{"x", "y", 7}}});
    // Removing "absent" along with "y" must not fail the call, and members may come as a
    // QStringList as well as a QVariantList.
    cache.results(mid::RemoveMembers, {{key::key(), set}, {key::members(), QStringList{"y", "absent"}}});
    QStringList members = cache.results(mid::GetMembers, {{key::key(), set}}).toStringList();
    // Redis keeps no order among the members of a set, so they are sorted before the comparison.
    members.sort();
    EXPECT_EQ(members, QStringList({"7", "x"}));
    EXPECT_TRUE(cache.results(mid::GetMembers, {{key::key(), cache.key("none")}}).toList().isEmpty());
}

TEST_F(CshrdModuleIT, ATextIsReadBackUntilItsTimeToLiveEnds)
{
    const QString session = cache.key("session");
    cache.results(mid::SetText, {{key::key(), session}, {key::value(), "{\"user\":1}"}, {key::timeout(), 2}});
    // call() is used because both the text and the "exited" flag are wanted from one answer;
    // results() would hand back the text alone.
    const QVariantMap read = cache.call(mid::GetText, {{key::key(), session}}).value(key::output()).toMap();
    EXPECT_EQ(read.value(key::results()), QVariant("{\"user\":1}"));
    EXPECT_EQ(read.value(key::exited()), QVariant(true));

    qint64 tookMs = 0;
    // The key lives for 2 seconds, but the clock in goneWithin() starts only after the write and a
    // first read. The lower bound below is therefore 1000 ms, not 2000, and the 10 seconds allowed
    // here leave room for a slow machine.
    ASSERT_TRUE(goneWithin(session, 10000, tookMs));
    // Gone on its own after its time to live, not at once.
    EXPECT_GE(tookMs, 1000);
}

TEST_F(CshrdModuleIT, ATimeOfZeroDeletesTheKey)
{
    const QString text = cache.key("text");
    // The first write gives the key 100 seconds, so if it is missing afterwards, the second write
    // with time 0 removed it and not the clock.
    cache.results(mid::SetText, {{key::key(), text}, {key::value(), "old"}, {key::timeout(), 100}});
    cache.results(mid::SetText, {{key::key(), text}, {key::value(), "new"}, {key::timeout(), 0}});
    const QVariantMap read = cache.call(mid::GetText, {{key::key(), text}}).value(key::output()).toMap();
    EXPECT_EQ(read.value(key::exited()), QVariant(false));
    // The result of a missing text is a valid QVariant with an empty text; an invalid QVariant
    // would not compare equal.
    EXPECT_EQ(read.value(key::results()), QVariant(QString()));

    const QString record = cache.key("record");
    cache.results(mid::SetFields, {{key::key(), record}, {key::value(), QVariantMap{{"a", 1}}}});
    // The same rule for a key that is already there: a time of 0 given to ExpireKey removes the
    // whole hash at once.
    cache.results(mid::ExpireKey, {{key::key(), record}, {key::timeout(), 0}});
    EXPECT_TRUE(cache.results(mid::GetAllFields, {{key::key(), record}}).toMap().isEmpty());
}

TEST_F(CshrdModuleIT, AnExpiringRecordGoesAfterItsTime)
{
    const QString record = cache.key("record");
    cache.results(mid::SetFields, {{key::key(), record}, {key::value(), QVariantMap{{"a", 1}}}});
    cache.results(mid::ExpireKey, {{key::key(), record}, {key::timeout(), 1}});
    // Read straight after the expiry was set, this shows that a time of 1 second does not delete
    // at once, unlike a time of 0.
    EXPECT_FALSE(cache.results(mid::GetAllFields, {{key::key(), record}}).toMap().isEmpty());
    qint64 tookMs = 0;
    QElapsedTimer elapsed;
    elapsed.start();
    bool gone = false;
    // goneWithin() asks GetText, which reads texts, so a hash needs this loop of its own over
    // GetAllFields.
    while (!gone && elapsed.elapsed() < 10000) {
        // A failed call would give an empty map as well, but results() fails the test in that
        // case, so an error cannot pass for an expired key.
        gone = cache.results(mid::GetAllFields, {{key::key(), record}}).toMap().isEmpty();
        if (!gone)
            QThread::msleep(50);
    }
    tookMs = elapsed.elapsed();
    EXPECT_TRUE(gone);
    // The record was given 1 second, and part of it had passed before the clock started, hence the
    // bound of half a second.
    EXPECT_GE(tookMs, 500);
}

TEST_F(CshrdModuleIT, AMissingTextIsReportedAsNotThere)
{
    const QVariantMap answer = cache.call(mid::GetText, {{key::key(), cache.key("missing")}});
    // A missing text is an ordinary answer with return code 0; callers learn of the absence from
    // "exited", not from an error.
    EXPECT_EQ(answer.value(key::rc()).toInt(), 0);
    EXPECT_EQ(answer.value(key::output()).toMap().value(key::exited()), QVariant(false));
    EXPECT_EQ(answer.value(key::output()).toMap().value(key::results()), QVariant(QString()));
}

// One refused call: name labels the row in a failure report, and error is the whole message
// expected, in UTF-8, not just a part of it.
struct RefusedCase
{
    const char* name;
    int method;
    QVariantMap input;
    int rc;
    const char* error;
};

// The key and value of every row are "secret-…" texts: no error may repeat them.
TEST_F(CshrdModuleIT, WrongInputsAreRefusedNamingTheInput)
{
    // This key is not made by cache.key(), so nothing would delete it: a row that was accepted and
    // wrote would leave "secret-key" behind on the shared server.
    const QString secretKey = "secret-key";
    // The messages name the method by its number, so the rows also pin the method numbers, such as
    // 1011 for SetFields. The rows cover missing inputs, wrong containers, wrong elements and
    // values out of range: quint64(1) << 63 is 9223372036854775808, one more than a signed 64-bit
    // integer holds. An increment given as the text "1" is refused too, although counters are
    // answered as texts. The last two rows use bare numbers that the module has to reject as
    // unknown.
    const QList<RefusedCase> cases{
        {"list value", mid::SetFields, {{key::key(), secretKey}, {key::value(), QVariantMap{{"f", QVariantList{"secret-v"}}}}},
         rc::InvalidInput, "Invalid input \"value\" of method 1011 of the shared cache: every value must be a text, a "
                           "number or a boolean"},
        {"map value", mid::SetFields, {{key::key(), secretKey}, {key::value(), QVariantMap{{"f", QVariantMap{{"secret-v", 1}}}}}},
         rc::InvalidInput, "Invalid input \"value\" of method 1011 of the shared cache: every value must be a text, a "
                           "number or a boolean"},
        {"value not a map", mid::SetFields, {{key::key(), secretKey}, {key::value(), "secret-v"}}, rc::InvalidInput,
         "Invalid input \"value\" of method 1011 of the shared cache: a map of fields is required"},
        {"no key", mid::GetFields, {{key::fields(), QVariantList{"f"}}}, rc::InvalidInput,
         "Missing input \"key\" of method 1010 of the shared cache"},
        {"key not a text", mid::GetAllFields, {{key::key(), 12345}}, rc::InvalidInput,
         "Invalid input \"key\" of method 1014 of the shared cache: a text is required"},
        {"fields not a list", mid::GetFields, {{key::key(), secretKey}, {key::fields(), "secret-v"}}, rc::InvalidInput,
         "Invalid input \"fields\" of method 1010 of the shared cache: a list is required"},
        {"no keys", mid::DeleteKeys, {}, rc::InvalidInput, "Missing input \"keys\" of method 1012 of the shared cache"},
        {"increment as text", mid::IncrementField,
         {{key::key(), secretKey}, {key::field(), "n"}, {key::increment(), "1"}}, rc::InvalidInput,
         "Invalid input \"increment\" of method 1016 of the shared cache: a 64-bit integer is required"},
        {"increment past 64 bits", mid::IncrementField,
         {{key::key(), secretKey}, {key::field(), "n"}, {key::increment(), quint64(1) << 63}}, rc::InvalidInput,
         "Invalid input \"increment\" of method 1016 of the shared cache: a 64-bit integer is required"},
        {"negative time", mid::SetText, {{key::key(), secretKey}, {key::value(), "secret-v"}, {key::timeout(), -1}},
         rc::InvalidInput, "Invalid input \"timeout\" of method 1020 of the shared cache: a number of seconds, 0 or "
                           "more, is required"},
        {"text value a map", mid::SetText,
         {{key::key(), secretKey}, {key::value(), QVariantMap{}}, {key::timeout(), 5}}, rc::InvalidInput,
         "Invalid input \"value\" of method 1020 of the shared cache: a text is required"},
        {"members with a map", mid::AddMembers, {{key::key(), secretKey}, {key::members(), QVariantList{QVariantMap{}}}},
         rc::InvalidInput, "Invalid input \"members\" of method 1017 of the shared cache: every element must be a "
                           "text, a number or a boolean"},
        {"a script without keys", mid::ChildrenCompleted, {{key::key(), secretKey}}, rc::InvalidInput,
         "Missing input \"keys\" of method 2013 of the shared cache"},
        {"a script given one key of two", mid::AddExtractedFile,
         {{key::keys(), QStringList{secretKey}}, {key::args(), QVariantList{1, 0}}}, rc::InvalidInput,
         "Invalid input \"keys\" of method 2011 of the shared cache: 2 keys are required"},
        {"script arguments not a list", mid::FileDoneInBatch,
         {{key::keys(), QStringList{secretKey}}, {key::args(), "secret-v"}}, rc::InvalidInput,
         "Invalid input \"args\" of method 2016 of the shared cache: a list is required"},
        {"unknown method", 1022, {}, rc::UnknownMethod, "unknown method 1022"},
        {"unknown script", 2017, {{key::keys(), QStringList{secretKey}}}, rc::UnknownMethod, "unknown method 2017"},
    };
    for (const RefusedCase& c : cases) {
        SCOPED_TRACE(c.name);
        const QVariantMap answer = cache.call(c.method, c.input);
        EXPECT_EQ(answer.value(key::rc()).toInt(), c.rc);
        // Comparing the full text is what proves that no key or value is repeated: anything added
        // to the message would break the equality.
        EXPECT_EQ(answer.value(key::error()).toString(), QString::fromUtf8(c.error));
    }
}

TEST_F(CshrdModuleIT, TheServersRefusalNamesTheMethodAndTheReasonOnly)
{
    const QString record = cache.key("secret-record");
    // Both the key and the stored value contain "secret", so the one search at the end catches
    // either of them leaking into an error.
    cache.results(mid::SetFields, {{key::key(), record}, {key::value(), QVariantMap{{"n", "secret-text"}}}});
    const QVariantMap notNumber =
        cache.call(mid::IncrementField, {{key::key(), record}, {key::field(), "n"}, {key::increment(), 1}});
    EXPECT_EQ(notNumber.value(key::rc()).toInt(), rc::Failed);
    EXPECT_EQ(notNumber.value(key::error()).toString(),
              "Method 1016 of the shared cache failed: ERR hash value is not an integer");

    const QString set = cache.key("secret-set");
    cache.results(mid::AddMembers, {{key::key(), set}, {key::members(), QVariantList{"m"}}});
    const QVariantMap wrongType = cache.call(mid::GetAllFields, {{key::key(), set}});
    EXPECT_EQ(wrongType.value(key::rc()).toInt(), rc::Failed);
    // Just the start is compared, up to Redis's WRONGTYPE code; the wording after it belongs to
    // the server.
    EXPECT_TRUE(wrongType.value(key::error()).toString().startsWith("Method 1014 of the shared cache failed: WRONGTYPE"))
        << wrongType.value(key::error()).toString().toStdString();
    // A script that meets the wrong type fails as a whole, named by its method.
    const QVariantMap scriptOnSet = cache.call(mid::LinkToBatch, {{key::keys(), QStringList{set}}});
    EXPECT_EQ(scriptOnSet.value(key::rc()).toInt(), rc::Failed);
    EXPECT_TRUE(scriptOnSet.value(key::error()).toString().startsWith("Method 2015 of the shared cache failed: "))
        << scriptOnSet.value(key::error()).toString().toStdString();
    // The set still holds its single member, so the failed script has changed nothing in it.
    EXPECT_EQ(cache.results(mid::GetMembers, {{key::key(), set}}), QVariant(QVariantList{"m"}));
    for (const QVariantMap& answer : {notNumber, wrongType, scriptOnSet}) {
        EXPECT_FALSE(answer.value(key::error()).toString().contains("secret"));
        EXPECT_FALSE(answer.value(key::error()).toString().contains(server->password()));
    }
}

TEST_F(CshrdModuleIT, TheModuleHasNoEvents)
{
    QVariantMap answer;
    // The refusal comes back in the answer, as it does for invoke(), and not as an exception.
    cache.manager->book({{key::module(), tesk::cshrd::moduleName()}, {"event", 1}}, nullptr, nullptr, answer);
    EXPECT_EQ(answer.value(key::rc()).toInt(), rc::NoEvents);
    EXPECT_EQ(answer.value(key::error()).toString(), "events are not supported by cshrd");
    cache.manager->unbook({{key::module(), tesk::cshrd::moduleName()}, {"event", 1}}, nullptr, answer);
    EXPECT_EQ(answer.value(key::rc()).toInt(), rc::NoEvents);
}

TEST_F(CshrdModuleIT, AnUnusableSetUpIsRefusedAndKeepsTheSetUpThereWas)
{
    const QString record = cache.key("record");
    cache.results(mid::SetFields, {{key::key(), record}, {key::value(), QVariantMap{{"a", 1}}}});
    // Each set-up fails for a different reason: a port that is no number, a port above 65535, and
    // no host at all.
    for (const QVariantMap& setup : {QVariantMap{{"host", "127.0.0.1"}, {"port", "not a port"}},
                                     QVariantMap{{"host", "127.0.0.1"}, {"port", 70000}},
                                     QVariantMap{{"port", 6379}}}) {
        // init() is called directly because CshrdClient::setUp() catches the exception and records
        // it as a test failure.
        EXPECT_THROW(cache.manager->init({{tesk::cshrd::moduleName(), setup}}), std::exception);
    }
    // The record is read through the same manager after three refused set-ups, so the first set-up
    // has to be still in force.
    EXPECT_EQ(cache.results(mid::GetFields, {{key::key(), record}, {key::fields(), QVariantList{"a"}}}),
              QVariant(QVariantList{"1"}));
}

TEST_F(CshrdModuleIT, ASetUpTornDownAnswersEveryCallWithAFailure)
{
    // Only the module is taken down; the manager stays, so calls still get an answer with a code
    // and a text, and it can be set up again below.
    cache.manager->deinit();
    const QVariantMap answer = cache.call(mid::GetAllFields, {{key::key(), cache.key("any")}});
    EXPECT_EQ(answer.value(key::rc()).toInt(), rc::NotRunning);
    EXPECT_EQ(answer.value(key::error()).toString(), "The cshrd module is not set up");
    // The port from the configuration file comes as text.
    QVariantMap setup = server->setup();
    // Replaces the port in this copy of the set-up by its decimal text. It has to be accepted,
    // whereas the text "not a port" is refused.
    setup.insert("port", QString::number(server->port()));
    ASSERT_TRUE(cache.setUp(setup));
    EXPECT_TRUE(cache.results(mid::GetAllFields, {{key::key(), cache.key("any")}}).toMap().isEmpty());
}

// The state the core polls, on a server of the test's own whose password
// it changes: a password the server refuses, or none where it wants one,
// is disconnected with the reason and the server's address, never a
// password; the next check after the server takes the password connects.
TEST(CshrdConnectionStateIT, ARefusedPasswordIsDisconnectedNamingTheServerUntilTheServerTakesIt)
{
    testsupport::RedisTestServer server;
    const QString right = server.password();
    // A random part makes the password impossible to meet by chance in an error text, so the
    // searches for it below mean something.
    const QString wrong = QStringLiteral("wrong-%1").arg(QUuid::createUuid().toString(QUuid::Id128));
    const QString address = QStringLiteral("\"127.0.0.1:%1\"").arg(server.port());
    struct Case
    {
        const char* name;
        QString password;
        QString reason;
    };
    // The two cases fail at different steps, hence the different texts. A wrong password is
    // refused while logging in; with none, no login takes place and the server refuses the first
    // command.
    const Case cases[] = {
        {"a wrong password", wrong,
         QStringLiteral("could not authenticate to ") + address + QStringLiteral(": WRONGPASS")},
        {"no password", QString(), QStringLiteral("the server refused the command: NOAUTH")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QVariantMap setup = server.setup();
        setup.insert(tesk::cshrd::setting::password(), c.password);
        CshrdClient cache;
        // The set-up has to succeed even with a password the server will refuse; the refusal shows
        // in the state that is asked for next.
        ASSERT_TRUE(cache.setUp(setup));
        const QVariantMap answer = cache.call(mid::ConnectionState, {});
        // The check itself succeeds with rc::Ok although there is no connection: the bad news is
        // in the output, not in the return code.
        EXPECT_EQ(answer.value(key::rc()).toInt(), rc::Ok);
        const QVariantMap state = answer.value(key::output()).toMap();
        EXPECT_EQ(state.value(key::connected()), QVariant(false));
        const QString reason = state.value(key::error()).toString();
        EXPECT_TRUE(reason.startsWith(c.reason)) << reason.toStdString();
        for (const QString& secret : {wrong, right})
            EXPECT_FALSE(reason.contains(secret)) << reason.toStdString();
    }

    QVariantMap setup = server.setup();
    setup.insert(tesk::cshrd::setting::password(), wrong);
    // Declared after the server and so destroyed before it: the client's clean-up, which deletes
    // its keys, still finds the server running.
    CshrdClient cache;
    ASSERT_TRUE(cache.setUp(setup));
    EXPECT_FALSE(cache.call(mid::ConnectionState, {}).value(key::output()).toMap().value(key::connected()).toBool());
    QString error;
    // The server is changed to the password the client already has. The client is not set up
    // again, so the next check has to try a new login by itself.
    ASSERT_TRUE(server.setPassword(wrong, error)) << error.toStdString();
    const QVariantMap state = cache.call(mid::ConnectionState, {}).value(key::output()).toMap();
    EXPECT_EQ(state.value(key::connected()), QVariant(true));
    EXPECT_EQ(state.value(key::error()), QVariant(QString()));
    const QString mended = cache.key("mended");
    // A write and a read after the state check show that ordinary calls work again too, not just
    // the check.
    cache.results(mid::SetText, {{key::key(), mended}, {key::value(), "v"}, {key::timeout(), 60}});
    EXPECT_EQ(cache.results(mid::GetText, {{key::key(), mended}}), QVariant("v"));
}

} // namespace cshrdmodule_it
