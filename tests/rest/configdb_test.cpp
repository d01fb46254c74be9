#include "rest/configdb.h"

#include "common/foundation/logtestsupport.h"

#include "support/qtprinters.h"

#include <gtest/gtest.h>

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

} // namespace
