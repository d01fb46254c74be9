#include "rest/configdb.h"
#include "rest/entitytype.h"

#include "common/foundation/logtestsupport.h"

#include "support/qtprinters.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <stdexcept>

using tesk::rest::ConfigDb;

namespace {

// Answers a fixed text and says when it is asked and when it goes.
class FixedValidator : public ConfigDb::Validator
{
public:
    FixedValidator(QString answer, int* asked = nullptr, bool* deleted = nullptr)
        : m_answer(std::move(answer))
        , m_asked(asked)
        , m_deleted(deleted)
    {
    }
    ~FixedValidator() override
    {
        if (m_deleted)
            *m_deleted = true;
    }
    QString validate(const QVariantMap&) override
    {
        if (m_asked)
            ++*m_asked;
        return m_answer;
    }

private:
    QString m_answer;
    int* m_asked;
    bool* m_deleted;
};

// Writes its name into a shared journal when told; may run an action then.
class JournalListener : public ConfigDb::Listener
{
public:
    JournalListener(QString name, QList<QString>* journal)
        : m_name(std::move(name))
        , m_journal(journal)
    {
    }
    void notify(const QString& key, const QVariantMap& configuration) override
    {
        m_journal->append(m_name);
        keys.append(key);
        values.append(configuration);
        if (onNotify)
            onNotify();
    }
    QList<QString> registerFor() override { return {}; }

    std::function<void()> onNotify;
    QList<QString> keys;
    QList<QVariantMap> values;

private:
    QString m_name;
    QList<QString>* m_journal;
};

class TestConfigDb : public ConfigDb
{
public:
    using ConfigDb::insertListener;
};

const QString PATH = QStringLiteral("/admin/config/user");

TEST(ConfigDbTest, ValidationUsesThePathsValidatorAndItsTextAlone)
{
    struct Case
    {
        const char* what;
        QString validatorAnswer; // null: no validator for the path
        bool valid;
        QString errorAfter;
    };
    const QList<Case> cases = {
        {"no validator leaves the caller's text", QString(), false, QStringLiteral("caller's text")},
        {"an accepting validator empties the text", QStringLiteral(""), true, QString()},
        {"a refusing validator's text replaces it", QStringLiteral("Invalid value: name"), false,
         QStringLiteral("Invalid value: name")},
    };
    for (const Case& c : cases) {
        testsupport::LogCapture capture;
        TestConfigDb store;
        if (!c.validatorAnswer.isNull())
            store.addValidator(PATH, new FixedValidator(c.validatorAnswer));
        QString error = QStringLiteral("caller's text");
        EXPECT_EQ(store.validateConfiguration(PATH, {{QStringLiteral("a"), 1}}, error), c.valid) << c.what;
        EXPECT_EQ(error, c.errorAfter) << c.what;
        const QList<QString> refusals = capture.linesWithId(1304);
        if (c.valid || c.validatorAnswer.isNull()) {
            EXPECT_TRUE(refusals.isEmpty()) << c.what;
        } else {
            ASSERT_EQ(refusals.size(), 1) << c.what;
            EXPECT_TRUE(refusals.first().contains(QLatin1String("(common.db) Error validating configuration")));
            EXPECT_TRUE(refusals.first().contains(PATH)) << refusals.first().toStdString();
            EXPECT_TRUE(refusals.first().contains(c.errorAfter)) << refusals.first().toStdString();
        }
    }
}

TEST(ConfigDbTest, PathsAreComparedExactly)
{
    TestConfigDb store;
    store.addValidator(PATH, new FixedValidator(QString()));
    QString error;
    EXPECT_TRUE(store.validateConfiguration(PATH, {}, error));
    for (const QString& other : {QStringLiteral("/admin/config/User"), QStringLiteral("/admin/config/user/"),
                                 QStringLiteral("/admin/config")})
        EXPECT_FALSE(store.validateConfiguration(other, {}, error)) << other.toStdString();
}

TEST(ConfigDbTest, OnlyARealBoolPassesTheBoolTest)
{
    const FixedValidator validator{QString()};
    struct Case
    {
        const char* what;
        QVariantMap value;
        bool expected;
    };
    const QString key = QStringLiteral("enabled");
    const QList<Case> cases = {
        {"true", {{key, true}}, true},
        {"false", {{key, false}}, true},
        {"the text true", {{key, QStringLiteral("true")}}, false},
        {"the number 1", {{key, 1}}, false},
        {"the number 0", {{key, 0.0}}, false},
        {"a null", {{key, QVariant()}}, false},
        {"absent", {{QStringLiteral("other"), true}}, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(validator.validateBoolValue(c.value, key), c.expected) << c.what;
}

TEST(ConfigDbTest, ASecondValidatorReplacesAndDeletesTheFirst)
{
    int firstAsked = 0;
    int secondAsked = 0;
    bool firstDeleted = false;
    bool secondDeleted = false;
    {
        TestConfigDb store;
        store.addValidator(PATH, new FixedValidator(QStringLiteral("first"), &firstAsked, &firstDeleted));
        store.addValidator(PATH, new FixedValidator(QString(), &secondAsked, &secondDeleted));
        EXPECT_TRUE(firstDeleted);
        QString error;
        EXPECT_TRUE(store.validateConfiguration(PATH, {}, error));
        EXPECT_EQ(firstAsked, 0);
        EXPECT_EQ(secondAsked, 1);
        EXPECT_FALSE(secondDeleted);
    }
    // The store owns its validators.
    EXPECT_TRUE(secondDeleted);
}

TEST(ConfigDbTest, ListenersAreToldNewestFirstOnThePathsTheyFollow)
{
    TestConfigDb store;
    QList<QString> journal;
    JournalListener a(QStringLiteral("A"), &journal);
    JournalListener b(QStringLiteral("B"), &journal);
    JournalListener elsewhere(QStringLiteral("elsewhere"), &journal);
    store.insertListener(PATH, &a);
    store.insertListener(PATH, &b);
    store.insertListener(QStringLiteral("/admin/config/ssl"), &elsewhere);
    // The same listener twice on a path is told twice.
    store.insertListener(PATH, &a);

    const QVariantMap value{{QStringLiteral("lockout_attempts"), 3}};
    store.setConfigurationWithoutSavingDb(PATH, value);
    EXPECT_EQ(journal, (QList<QString>{QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("A")}));
    EXPECT_EQ(b.keys, QList<QString>{PATH});
    EXPECT_EQ(b.values, QList<QVariantMap>{value});

    journal.clear();
    store.setConfigurationWithoutSavingDb(QStringLiteral("/admin/config/none"), value);
    EXPECT_TRUE(journal.isEmpty());
}

TEST(ConfigDbTest, AListenerMayRegisterOthersWhileItIsTold)
{
    TestConfigDb store;
    QList<QString> journal;
    JournalListener first(QStringLiteral("first"), &journal);
    JournalListener second(QStringLiteral("second"), &journal);
    JournalListener late(QStringLiteral("late"), &journal);
    store.insertListener(PATH, &first);
    store.insertListener(PATH, &second);
    second.onNotify = [&] {
        if (journal.size() == 1)
            store.insertListener(PATH, &late);
    };

    store.setConfigurationWithoutSavingDb(PATH, {});
    EXPECT_EQ(journal, (QList<QString>{QStringLiteral("second"), QStringLiteral("first")}));
    journal.clear();
    store.setConfigurationWithoutSavingDb(PATH, {});
    EXPECT_EQ(journal, (QList<QString>{QStringLiteral("late"), QStringLiteral("second"), QStringLiteral("first")}));
}

TEST(ConfigDbTest, AThrowingListenerStopsTheNotificationAndReachesTheCaller)
{
    TestConfigDb store;
    QList<QString> journal;
    JournalListener older(QStringLiteral("older"), &journal);
    JournalListener thrower(QStringLiteral("thrower"), &journal);
    thrower.onNotify = [] { throw std::runtime_error("listener failed"); };
    store.insertListener(PATH, &older);
    store.insertListener(PATH, &thrower);
    EXPECT_THROW(store.setConfigurationWithoutSavingDb(PATH, {}), std::runtime_error);
    EXPECT_EQ(journal, QList<QString>{QStringLiteral("thrower")});
}

TEST(ConfigDbTest, TheScannerEventKeyIsAnEventOnly)
{
    EXPECT_EQ(tesk::rest::g_non_config_keys, QSet<QString>{QStringLiteral("on_external_scanner_updated_in_cache")});
    TestConfigDb store;
    QList<QString> journal;
    JournalListener scanners(QStringLiteral("scanners"), &journal);
    const QString key = QStringLiteral("on_external_scanner_updated_in_cache");
    store.insertListener(key, &scanners);
    store.setConfigurationWithoutSavingDb(key, {});
    EXPECT_EQ(scanners.keys, QList<QString>{key});
    EXPECT_EQ(scanners.values, QList<QVariantMap>{QVariantMap()});
}

using tesk::rest::DisabledTime;

bool sameWindows(const QList<DisabledTime>& a, const QList<DisabledTime>& b)
{
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const DisabledTime& x, const DisabledTime& y) {
        return x.fromDay == y.fromDay && x.toDay == y.toDay && x.fromMinute == y.fromMinute && x.toMinute == y.toMinute;
    });
}

QVariantMap window(const QVariant& days, const QVariant& from, const QVariant& to)
{
    return {{QStringLiteral("days"), days}, {QStringLiteral("from"), from}, {QStringLiteral("to"), to}};
}

TEST(ConfigDbTest, EntityNamesAreLookedUpExactly)
{
    using namespace tesk::rest;
    const QList<std::pair<QString, int>> names = {
        {QStringLiteral("USER"), 1},      {QStringLiteral("ROLE"), 2},     {QStringLiteral("ZONE"), 3},
        {QStringLiteral("RULE"), 4},      {QStringLiteral("WORKFLOW"), 5}, {QStringLiteral("DIRECTORY"), 6},
        {QStringLiteral("REPORT"), 7},    {QStringLiteral("PRODUCT"), 8},  {QStringLiteral("user"), 0},
        {QStringLiteral("User"), 0},      {QString(), 0},                  {QStringLiteral(" USER"), 0},
        {QStringLiteral("INVALID"), 0},
    };
    for (const auto& [name, type] : names)
        EXPECT_EQ(int(stringToEntity(name)), type) << name.toStdString();

    const QList<QString> lowerCase = {QStringLiteral("invalid"), QStringLiteral("user"),     QStringLiteral("role"),
                                      QStringLiteral("zone"),    QStringLiteral("rule"),     QStringLiteral("workflow"),
                                      QStringLiteral("directory"), QStringLiteral("report"), QString(),
                                      QString()};
    for (int type = 0; type < lowerCase.size(); ++type)
        EXPECT_EQ(entityToString(EntityType(type)), lowerCase.at(type)) << type;
}

TEST(ConfigDbTest, WithoutFeaturesNoTypeHasOne)
{
    TestConfigDb store;
    for (int type = 0; type <= 9; ++type)
        EXPECT_EQ(store.selectConfigFeature(tesk::rest::EntityType(type)), nullptr) << type;
}

TEST(ConfigDbTest, DisabledTimesParseUntilTheFirstBadEntry)
{
    struct Case
    {
        const char* what;
        QVariantList values;
        QList<DisabledTime> windows;
        QString error; // the ERROR 1198 message, empty when none
    };
    const QList<Case> cases = {
        {"one day and a range",
         {window(QStringLiteral("3"), 60, 120), window(QStringLiteral("6-2"), 0.0, 1439.0)},
         {{3, 3, 60, 120}, {6, 2, 0, 1439}},
         {}},
        {"digits are not range-checked", {window(QStringLiteral("0-8"), 1, 2)}, {{0, 8, 1, 2}}, {}},
        {"missing or odd minutes read as 0",
         {QVariantMap{{QStringLiteral("days"), QStringLiteral("1")}, {QStringLiteral("to"), QStringLiteral("late")}}},
         {{1, 1, 0, 0}},
         {}},
        {"a list stops at 1,3",
         {window(QStringLiteral("1"), 0, 10), window(QStringLiteral("1,3"), 0, 10), window(QStringLiteral("2"), 0, 10)},
         {{1, 1, 0, 10}},
         QStringLiteral("Error parsing disabled time day values: \"1,3\"")},
        {"two-digit days", {window(QStringLiteral("12"), 0, 10)}, {}, QStringLiteral("Error parsing disabled time day values: \"12\"")},
        {"a day number", {window(4, 0, 10)}, {{4, 4, 0, 10}}, {}},
        {"not an object",
         {window(QStringLiteral("5"), 0, 10), QStringLiteral("weekends")},
         {{5, 5, 0, 10}},
         QStringLiteral("Error parsing disabled time configuration")},
    };
    for (const Case& c : cases) {
        testsupport::LogCapture capture;
        const QList<DisabledTime> windows = ConfigDb::getDisabledTimes(c.values);
        EXPECT_TRUE(sameWindows(windows, c.windows)) << c.what << ": " << windows.size() << " windows";
        const QList<QString> errors = capture.linesWithId(1198);
        if (c.error.isEmpty()) {
            EXPECT_TRUE(errors.isEmpty()) << c.what;
            continue;
        }
        ASSERT_EQ(errors.size(), 1) << c.what;
        EXPECT_TRUE(errors.first().contains(
            QLatin1String("(common.rest.db) Invalid value found when parsing disabled times configuration")))
            << errors.first().toStdString();
        EXPECT_TRUE(errors.first().contains(c.error)) << errors.first().toStdString();
    }
}

TEST(ConfigDbTest, TimeWindowsMatchTheirDaysAndMinutes)
{
    // 2024-03-02 is a Saturday, 2024-03-05 a Tuesday, 2024-03-06 a Wednesday.
    const auto at = [](int day, int hour, int minute) {
        return QDateTime(QDate(2024, 3, day), QTime(hour, minute), Qt::LocalTime);
    };
    struct Case
    {
        const char* what;
        DisabledTime window;
        QDateTime time;
        bool in;
    };
    const QList<Case> cases = {
        {"Saturday in 6-2", {6, 2, 0, 1439}, at(2, 12, 0), true},
        {"Tuesday in 6-2", {6, 2, 0, 1439}, at(5, 12, 0), true},
        {"Wednesday outside 6-2", {6, 2, 0, 1439}, at(6, 12, 0), false},
        {"day 0 never", {0, 0, 0, 1439}, at(3, 12, 0), false},
        {"day 8 never", {8, 8, 0, 1439}, at(3, 12, 0), false},
        {"first minute", {6, 6, 600, 660}, at(2, 10, 0), true},
        {"last minute", {6, 6, 600, 660}, at(2, 11, 0), true},
        {"minute after", {6, 6, 600, 660}, at(2, 11, 1), false},
        {"no wrap over midnight, late", {1, 7, 1320, 120}, at(2, 23, 0), false},
        {"no wrap over midnight, early", {1, 7, 1320, 120}, at(2, 1, 0), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ConfigDb::isTimeIn({c.window}, c.time), c.in) << c.what;
    EXPECT_FALSE(ConfigDb::isTimeIn({}, at(2, 12, 0)));
    EXPECT_TRUE(ConfigDb::isTimeIn({{0, 0, 0, 0}, {6, 6, 0, 1439}}, at(2, 12, 0)));
    EXPECT_TRUE(ConfigDb::isCurrentTimeIn({{1, 7, 0, 1439}}));
    EXPECT_FALSE(ConfigDb::isCurrentTimeIn({}));
}

} // namespace
