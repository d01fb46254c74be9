#include "core/config/ignitionconfig.h"

#include "common/foundation/config/configtestsupport.h"
#include "common/foundation/globalasset.h"
#include "common/foundation/logtestsupport.h"
#include "common/foundation/serviceregistry.h"
#include "core/config/coreconfigloader.h"
#include "core/configpackage/exporterblock.h"
#include "core/coreworkflowblockregistry.h"
#include "core/coreworkflows.h"
#include "rest/configdb.h"
#include "rest/intropagevalidator.h"
#include "rest/sessioncookievalidator.h"
#include "rest/welcomewizardvalidator.h"
#include "schemaconfig/schemaconfigstoretestsupport.h"
#include "support/dbpgmodule.h"
#include "support/pgcluster.h"
#include "support/qtprinters.h"
#include "users/entityfeatures.h"
#include "users/rolefeature.h"
#include "users/userdirectoryfeature.h"
#include "users/userfeature.h"
#include "users/userfeaturetestaccess.h"
#include "workflow/baseworkflowblock.h"
#include "workflow/workflowblockregistry.h"
#include "workflow/workflowfactory.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonDocument>
#include <QtCore/QRegularExpression>
#include <QtCore/QSettings>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include <sys/stat.h>

using tesk::rest::IgnitionConfig;
using tesk::rest::User;
using tesk::rest::UserFeature;

namespace {

const QString EMAIL = QStringLiteral("wizard@example.test");
// A comma makes the settings library read a value as a list.
const QString PASSWORD = QStringLiteral("Ign,ition-1!");
// A key the user validator accepts; the short "12ab" in the table of refused files is one it does
// not.
const QString API_KEY = QStringLiteral("0123456789abcdef0123456789abcdef0123");
const QString IMPORT_PASSWORD = QStringLiteral("package-secret-7");

// What the test definition of the import event saw, and how it answers.
struct ImportProbe
{
    // The workflow factory makes the block, so a test has no object to ask. These statics link the
    // two, and as they outlive a test, SetUp() has to reset them.
    static inline QVariantMap seen;
    static inline int runs = 0;
    static inline bool result = true;
    static inline QString errorMessage;
};

// Stands in for the configuration-package import: records the inputs, leaves
// the error text and succeeds as the probe says.
class IgnitionImportBlock : public tesk::workflow::BaseWorkflowBlock
{
public:
    explicit IgnitionImportBlock(tesk::workflow::WorkflowContext& context)
        : BaseWorkflowBlock(context)
    {
    }
    static QString blockName() { return QStringLiteral("IgnitionImport"); }
    bool run() override
    {
        ++ImportProbe::runs;
        // Copies the three variables under their own names; one that was not handed over is
        // recorded as an invalid QVariant, so the comparison with the expected map would show it.
        for (const char* key : {"_internal.header.filepath", "_internal.header.password", "_internal.header.filename"})
            ImportProbe::seen.insert(QString::fromLatin1(key), m_context.m_variables.value(QString::fromLatin1(key)));
        // Written on success too, then with the empty text. The log line of a refused import
        // repeats this variable.
        m_context.insert(QStringLiteral("errorMessage"), ImportProbe::errorMessage);
        return ImportProbe::result;
    }
};

// The trigger is the name of the event, and the type has to equal blockName(), or the definition
// would find no block. With no transition the workflow ends after this block, and the block's
// result decides how the import went.
const char* const importDefinition = R"({"triggers": {"internal": "IMPORT_CONFIG_IGNITION"},
 "blocks": {"start": {"type": "IgnitionImport", "transition": {}}}})";

// Refuses every value: a configuration store that will not take the wizard's
// state.
class RefusingValidator : public tesk::rest::ConfigDb::Validator
{
public:
    // Any text that is not empty is a refusal, so no value gets past this validator.
    QString validate(const QVariantMap&) override { return QStringLiteral("REFUSED"); }
};

// The ignition lines of a capture as "LEVEL id", in order.
QStringList ignitionLines(const QList<QString>& lines)
{
    // The level may be padded inside its brackets, which the optional spaces allow for. A matching
    // line is reduced to its level and id, such as "INFO 3374"; lines of other log categories are
    // left out, so they cannot disturb the comparison.
    static const QRegularExpression line(
        QStringLiteral("^\\[(\\w+)\\s*\\] .*\\(common\\.ignition\\) .*\\[msgid: (\\d+)\\]$"));
    QStringList found;
    for (const QString& text : lines) {
        const QRegularExpressionMatch match = line.match(text);
        if (match.hasMatch())
            found.append(match.captured(1) + QLatin1Char(' ') + match.captured(2));
    }
    return found;
}

// The "reason" of the ERROR 3370 line; empty without one.
QString reasonOf(const QList<QString>& lines)
{
    // The match is greedy and tied to the end of the line, so a reason that contains quotes
    // itself, such as a quoted path, is returned whole.
    static const QRegularExpression reason(QStringLiteral(", reason='(.*)' \\[msgid: 3370\\]$"));
    for (const QString& text : lines) {
        const QRegularExpressionMatch match = reason.match(text);
        if (match.hasMatch())
            return match.captured(1);
    }
    return {};
}

QStringList expectedLines(std::initializer_list<const char*> lines)
{
    QStringList list;
    for (const char* line : lines)
        list.append(QString::fromLatin1(line));
    return list;
}

// A database of its own for the suite, emptied before every test, and a
// core's start on it: the configuration store with the directory, role and
// user features (the first start makes the wizard account "cvwelcomewizard",
// user 1), the policy schema store, the process-wide state and a workflow
// factory over a folder that holds only the test definition of the import
// event. The ignition file lies in a temporary folder.
class IgnitionConfigIT : public testsupport::DbpgSuite<IgnitionConfigIT>
{
public:
    static constexpr const char* database = "ignition_it";
    static constexpr const char* instance = "ignition-it";
    static constexpr bool requireCluster = true;

protected:
    void SetUp() override
    {
        // A failed ASSERT in SetUp() skips the test body, so nothing runs without a database
        // module.
        ASSERT_NE(manager, nullptr);
        ASSERT_TRUE(folder.isValid());
        ImportProbe::seen.clear();
        ImportProbe::runs = 0;
        ImportProbe::result = true;
        ImportProbe::errorMessage.clear();
        // The folder has to exist first: opening a file for writing does not create the folders
        // above it.
        QDir(folder.path()).mkpath(QStringLiteral("workflows"));
        write(QStringLiteral("workflows/import.workflow"), QString::fromLatin1(importDefinition));
        // Holds no definition at all; one test builds a factory over it to see what happens when
        // no workflow answers the import event.
        QDir(folder.path()).mkpath(QStringLiteral("empty"));
        // The block type is registered before the factory is built over the definition that names
        // it.
        blocks.addBlock<IgnitionImportBlock>();
        factory = std::make_unique<tesk::workflow::WorkflowFactory>(folder.filePath(QStringLiteral("workflows")),
                                                                    &blocks, QStringList());
        // Comes last because start() puts the factory into the registry.
        firstStart();
    }

    void TearDown() override { stop(); }

    // A core's start on the database as it is.
    void start()
    {
        store = std::make_unique<tesk::rest::ConfigDb>();
        store->init(manager);
        tesk::rest::registerEntityFeatureTypes(*store);
        // A new registry for every start. It is filled before the features are made, as they are
        // given a pointer to it.
        registry = std::make_unique<tesk::ServiceRegistry>();
        registry->add(store.get());
        registry->add(manager);
        registry->add(&policy.store);
        registry->add(&asset);
        registry->add(factory.get());
        // The factory outlives a restart while the registry does not, so it has to be pointed at
        // the new one each time.
        factory->setServices(registry.get());
        // Assigned anew at every start. A pointer kept from before a restart must not be used,
        // because the feature belongs to the earlier store.
        users = new UserFeature(registry.get(), EMAIL);
        // Set before the feature goes to the store, so the accounts made from then on use the
        // cheap hashes. They can still be verified, which the password check in a later test
        // needs.
        tesk::rest::UserFeatureTestAccess::useCheapestVerifiableHashes(*users);
        store->setFeatures({{qMetaTypeId<tesk::rest::UserDirectoryFeature*>(),
                             new tesk::rest::UserDirectoryFeature(registry.get(), keyFolder.path())},
                            {qMetaTypeId<tesk::rest::RoleFeature*>(), new tesk::rest::RoleFeature(registry.get(), {})},
                            {qMetaTypeId<UserFeature*>(), users}});
    }

    void stop()
    {
        // The store goes first, since its features hold a pointer to the registry.
        store.reset();
        registry.reset();
    }

    // Keeps the database and the policy store, as a second start of the same installation would.
    // firstStart() is the one that empties the tables.
    void restart()
    {
        stop();
        start();
    }

    // A core's first start on an empty database.
    void firstStart()
    {
        // The store is stopped before the tables are emptied, so that none is running over rows
        // that vanish. Restarting the counters gives the first directory, role and user the id 1
        // again, which the tests write out.
        stop();
        sql(QStringLiteral("TRUNCATE setup.shared_parameter, setup.shared_secret, setup.shared_directory, "
                           "setup.shared_role, setup.shared_user, setup.shared_user_role RESTART IDENTITY"));
        start();
    }

    // Writes a file below the temporary folder.
    void write(const QString& name, const QString& text)
    {
        // Truncate removes what an earlier case wrote. A failed ASSERT leaves just this helper,
        // not the test that called it; the file is flushed and closed when it goes out of scope.
        QFile file(folder.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << name.toStdString();
        file.write(text.toUtf8());
    }

    QString ignitionPath() const { return folder.filePath(QStringLiteral("ignition.conf")); }

    void writeIgnition(const QString& text) { write(QStringLiteral("ignition.conf"), text); }

    // Runs the file as a core's start does; every log line of the run.
    QList<QString> process()
    {
        // The capture has to exist before the run to see its first line. The lines are collected
        // after process() has returned, so the result covers the whole run.
        testsupport::LogCapture capture;
        IgnitionConfig(ignitionPath(), registry.get()).process();
        return capture.sync();
    }

    QVariantMap stored(const QString& path) { return store->getConfiguration(path); }

    // A state that was never stored has no "finished" and counts as not finished.
    bool wizardFinished() { return stored(tesk::rest::WELCOME_WIZARD_CONFIG_PATH).value("finished").toBool(); }

    // The stored parameters and users, with their times of change.
    static QString snapshot()
    {
        // The time of change is part of the text, so writing a parameter again with the same value
        // also alters the snapshot. Sorting by key and by user id makes two snapshots comparable
        // as plain texts.
        return sql(QStringLiteral("SELECT string_agg(key || '=' || value || '@' || last_time, ';' ORDER BY key) "
                                  "FROM setup.shared_parameter"))
            + QLatin1Char('|')
            + sql(QStringLiteral("SELECT string_agg(user_id || ' ' || name || ' ' || active, ';' ORDER BY user_id) "
                                 "FROM setup.shared_user"));
    }

    static QString sql(const QString& statement) { return testsupport::runSql(setup, statement); }

    QTemporaryDir folder;
    QTemporaryDir keyFolder;
    testsupport::PolicyStore policy;
    tesk::GlobalAsset asset;
    tesk::workflow::WorkflowBlockRegistry blocks;
    std::unique_ptr<tesk::workflow::WorkflowFactory> factory;
    // The store and the registry are declared after the policy, the asset and the factory they
    // point to, so they are destroyed before them.
    std::unique_ptr<tesk::rest::ConfigDb> store;
    std::unique_ptr<tesk::ServiceRegistry> registry;
    UserFeature* users = nullptr;
};

// Ends in a line break, so further sections can follow it. An empty key gives the line "apikey=",
// which stands for an account without one. The three texts are filled in together, so a value that
// looks like a place marker would not be replaced again.
QString accountSection(const QString& name = QStringLiteral("admin"), const QString& apiKey = API_KEY)
{
    return QStringLiteral("[user]\nname=%1\npassword=%2\nemail=admin@example.test\napikey=%3\n")
        .arg(name, PASSWORD, apiKey);
}

TEST_F(IgnitionConfigIT, WithoutAUsableFileNothingIsNeededAndNothingChanges)
{
    struct Case
    {
        const char* name;
        std::function<void()> prepare;
    };
    const QList<Case> cases = {
        {"no file", [] {}},
        {"INI format error", [&] { writeIgnition(QStringLiteral("eula=true\n[user\nname=admin\n")); }},
    };
    for (const Case& c : cases) {
        QDir(ignitionPath()).removeRecursively();
        // Removes the file of the case before, so that each one starts from its own state.
        QFile::remove(ignitionPath());
        c.prepare();
        const QString before = snapshot();
        const QList<QString> lines = process();
        // A file with a broken section header ends like a missing one, with 3371 and no error.
        // That differs from a readable file with wrong content, which ends with 3370.
        EXPECT_EQ(ignitionLines(lines), expectedLines({"DEBUG 3369", "DEBUG 3371"})) << c.name;
        EXPECT_EQ(snapshot(), before) << c.name;
    }
}

TEST_F(IgnitionConfigIT, TheFileDecidesWhatIsWrittenAndHowTheRunEnds)
{
    // The four lists mark how far a run gets. An invalid file has no 3374; a refused one has it
    // and then the error; one without an account goes on to 3375 and ends with the wizard still
    // open.
    const QStringList checked = expectedLines({"DEBUG 3369", "INFO 3374"});
    const QStringList noAccount = checked + expectedLines({"INFO 3375", "INFO 4035", "INFO 4809"});
    const QStringList refused = checked + expectedLines({"ERROR 3370"});
    const QStringList invalid = expectedLines({"DEBUG 3369", "ERROR 3370"});
    struct Case
    {
        const char* name;
        QString file;
        QStringList lines;
        QString reason;
        // Whether the start-up pages object was written, and the cookie stored.
        bool pagesWritten;
        // "Lax" is what the store holds when nothing was written, so it is expected in all rows
        // but the one that sets "Strict" and is not refused.
        QString sameSite;
    };
    // The first rows differ in the spelling of the agreement: true and yes accept it; false, FALSE
    // and 0 decline it. Declining is a valid value and gets past 3374, while an empty or missing
    // one makes the file invalid. The rows for the account check that values a later step would
    // refuse end the run early.
    const QList<Case> cases = {
        {"only the agreement", "eula=true\n", noAccount, {}, true, "Lax"},
        {"agreement in other words", "eula=yes\n", noAccount, {}, true, "Lax"},
        {"commented keys", "eula=true\n[user]\n#name=admin\n", noAccount, {}, true, "Lax"},
        {"process settings", "eula=true\n[dbserver]\nhost=db\npassword=a\n[cache]\npassword=b\n[broker]\nuser=u\n"
                             "[global]\nstorage_path=/s\n[internal]\nskip_upgrade_scan_data=1\n",
         noAccount, {}, true, "Lax"},
        {"strict cookie", "eula=true\n[security]\nsession_cookie_samesite=Strict\n", noAccount, {}, true, "Strict"},
        {"agreement refused", "eula=false\n", refused, "eula not accepted", true, "Lax"},
        {"agreement refused as FALSE", "eula=FALSE\n", refused, "eula not accepted", true, "Lax"},
        {"agreement refused as 0", "eula=0\n", refused, "eula not accepted", true, "Lax"},
        {"empty agreement", "eula=\n", invalid, "ignition file invalid, eula is empty", false, "Lax"},
        {"no agreement", "[user]\nname=admin\n", invalid,
         "ignition file invalid, Required key missing from config: eula", false, "Lax"},
        {"unknown user key", "eula=true\n[user]\nfoo=bar\n", invalid,
         "ignition file invalid, Unknown keys in config: user/foo", false, "Lax"},
        // Values the later steps would refuse are refused before anything is written.
        {"name and password without e-mail",
         QStringLiteral("eula=true\n[user]\nname=admin\npassword=%1\n").arg(PASSWORD), refused,
         "user input is invalid", false, "Lax"},
        {"e-mail alone", "eula=true\n[user]\nemail=admin@example.test\n", refused, "user input is invalid", false,
         "Lax"},
        {"an e-mail the user validator refuses",
         QStringLiteral("eula=true\n[user]\nname=admin\npassword=%1\nemail=admin\n").arg(PASSWORD), refused,
         "failed to save user, INVALID FORMAT", false, "Lax"},
        {"an API key the user validator refuses", "eula=true\n" + accountSection("admin", "12ab"), refused,
         "failed to save user, INVALID FORMAT", false, "Lax"},
        {"unknown SameSite", "eula=true\n[security]\nsession_cookie_samesite=Loose\n" + accountSection(), refused,
         "Invalid value for security/session_cookie_samesite", false, "Lax"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every row needs the untouched start-up pages object, whose missing third member is what
        // shows that nothing was written.
        firstStart();
        writeIgnition(c.file);
        const QList<QString> lines = process();
        EXPECT_EQ(ignitionLines(lines), c.lines);
        EXPECT_EQ(reasonOf(lines), c.reason);
        const QVariantMap pages = stored(tesk::rest::FIRST_START_PAGE_CONFIG_PATH);
        // The member "skip_startup_pages" appears once the run has written the object. A declined
        // agreement has it too, so the pages are written before the agreement is looked at and
        // stay after the error.
        if (c.pagesWritten)
            EXPECT_EQ(pages, (QVariantMap{{"finished", false}, {"version", 2}, {"skip_startup_pages", false}}));
        else
            EXPECT_EQ(pages, (QVariantMap{{"finished", false}, {"version", 2}}));
        EXPECT_EQ(stored(tesk::rest::SESSION_COOKIE_CONFIG_PATH), (QVariantMap{{"samesite", c.sameSite}}));
        // No row carries a full account that passes all checks, so the wizard stays open in every
        // one of them, its account remains and no "admin" appears.
        EXPECT_FALSE(wizardFinished());
        // The lookup gives 0 for a name that does not exist.
        EXPECT_NE(users->getUserIdByName(UserFeature::WELCOME_WIZARD_USER_NAME), 0u);
        EXPECT_EQ(users->getUserIdByName(QStringLiteral("admin")), 0u);
    }
}

TEST_F(IgnitionConfigIT, ACompleteAccountReplacesTheWizardAccountAndLaterStartsStopAtTheFinishedWizard)
{
    writeIgnition(QStringLiteral("eula=1\n") + accountSection());
    const QFileInfo before(ignitionPath());
    QFile original(ignitionPath());
    ASSERT_TRUE(original.open(QIODevice::ReadOnly));
    // Kept to compare with the file after two runs: reading the settings must not write them back
    // in another form.
    const QByteArray bytes = original.readAll();
    original.close();

    // 3375 follows the checks, 3376 stands for the account and 3372 for the finished wizard. The
    // test without an account has neither of the last two.
    EXPECT_EQ(ignitionLines(process()),
              expectedLines({"DEBUG 3369", "INFO 3374", "INFO 3375", "INFO 3376", "INFO 3372"}));
    EXPECT_TRUE(wizardFinished());
    EXPECT_EQ(users->getUserIdByName(UserFeature::WELCOME_WIZARD_USER_NAME), 0u);
    const User admin = users->getUserByName(QStringLiteral("admin"));
    ASSERT_NE(admin.id(), 0u);
    // The file gives the bare name "admin". The account belongs to directory 1, and its full name
    // carries that directory's prefix, while the display name stays bare.
    EXPECT_EQ(admin.name, QStringLiteral("LOCAL/admin"));
    EXPECT_EQ(admin.displayName, QStringLiteral("admin"));
    EXPECT_EQ(admin.roles, QStringList{"1"});
    EXPECT_EQ(admin.directoryId, 1u);
    EXPECT_EQ(admin.settings.value("email"), QStringLiteral("admin@example.test"));
    EXPECT_EQ(users->getUserByApikey(API_KEY).id(), admin.id());
    tesk::rest::UserDirectory local;
    // validateUser() needs the directory the account belongs to, and it is read through the
    // feature the store holds for directories.
    ASSERT_TRUE(qobject_cast<tesk::rest::UserDirectoryFeature*>(store->selectConfigFeature(tesk::rest::DIRECTORY))
                    ->getDirectoryById(local, 1));
    EXPECT_TRUE(users->validateUser(admin, local, PASSWORD, QStringLiteral("127.0.0.1")))
        << "the whole password, commas included";

    // The next start validates the file again and puts its start-up pages
    // back, then stops at the finished wizard.
    QVariantMap pages = stored(tesk::rest::FIRST_START_PAGE_CONFIG_PATH);
    // Turned to true by hand, so that the false found after the next run proves that the run wrote
    // it.
    pages.insert(QStringLiteral("skip_startup_pages"), true);
    QString error;
    ASSERT_TRUE(store->setConfiguration(tesk::rest::FIRST_START_PAGE_CONFIG_PATH, pages, QString(), error));
    restart();
    // 3374 is there and 3375 is not: a finished wizard stops the run after the checks and before
    // the account would be created a second time.
    EXPECT_EQ(ignitionLines(process()), expectedLines({"DEBUG 3369", "INFO 3374", "DEBUG 3371"}));
    EXPECT_EQ(stored(tesk::rest::FIRST_START_PAGE_CONFIG_PATH).value("skip_startup_pages"), false);
    // One user in all: the wizard account is gone and the second run has added none.
    EXPECT_EQ(users->getUsers().size(), 1);

    const QFileInfo after(ignitionPath());
    EXPECT_EQ(after.lastModified(), before.lastModified());
    EXPECT_EQ(after.permissions(), before.permissions());
    ASSERT_TRUE(original.open(QIODevice::ReadOnly));
    EXPECT_EQ(original.readAll(), bytes);
    // No helper file may be left beside the ignition file. The folders made by the fixture are not
    // listed, as the filter takes files alone.
    EXPECT_EQ(QDir(folder.path()).entryList(QDir::Files), QStringList{"ignition.conf"});
}

TEST_F(IgnitionConfigIT, AFirstStartRefusedHalfWayFinishesWithTheCorrectedFile)
{
    // One value is changed from the current configuration. With no difference the import would
    // have nothing to save, and the count of saves below could not tell one import from two.
    QVariantMap changed = policy.store.exportConfig();
    QVariantMap config = changed.value("config").toMap();
    config.insert(QStringLiteral("policy.rule"), QVariantMap{{"values", QVariantMap{{"audit", true}}}});
    changed.insert(QStringLiteral("config"), config);
    write(QStringLiteral("values.json"), QString::fromUtf8(QJsonDocument::fromVariant(changed).toJson()));
    // Another account holds the file's API key: only storing the account
    // finds that out, after the import.
    QString error;
    // The user validator accepts the key as such, so the checks made before writing let the file
    // pass. The clash with "other" shows when the account is stored.
    ASSERT_NE(users->createUser({{"directory_id", 1},
                                 {"name", "other"},
                                 {"display_name", "other"},
                                 {"roles", QStringList{"1"}},
                                 {"password", PASSWORD},
                                 {"email", EMAIL},
                                 {"api_key", API_KEY}},
                                error),
              0u)
        << error.toStdString();
    writeIgnition(QStringLiteral("eula=true\n[config]\nimport=values.json\n") + accountSection());
    QList<QString> lines = process();
    // 3377 stands before the error: the values are imported first and remain imported when the
    // account fails.
    EXPECT_EQ(ignitionLines(lines), expectedLines({"DEBUG 3369", "INFO 3374", "INFO 3375", "INFO 3377", "ERROR 3370"}));
    EXPECT_TRUE(reasonOf(lines).startsWith(QStringLiteral("failed to save user, "))) << reasonOf(lines).toStdString();
    EXPECT_FALSE(wizardFinished());
    EXPECT_EQ(policy.saved().size(), 1);

    // The stored values count as imported.
    restart();
    // The same import with an empty API key, so the account no longer clashes with the one stored
    // above.
    writeIgnition(QStringLiteral("eula=true\n[config]\nimport=values.json\n")
                  + accountSection(QStringLiteral("admin"), QString()));
    lines = process();
    // The whole sequence runs again, including 3377, because the wizard was still open. This time
    // the account follows and the wizard is finished.
    EXPECT_EQ(ignitionLines(lines),
              expectedLines({"DEBUG 3369", "INFO 3374", "INFO 3375", "INFO 3377", "INFO 3376", "INFO 3372"}));
    EXPECT_TRUE(wizardFinished());
    // Still one save: the values in the file equal the stored ones, so the second import writes
    // nothing and yet counts as done.
    EXPECT_EQ(policy.saved().size(), 1);
    EXPECT_NE(users->getUserIdByName(QStringLiteral("admin")), 0u);
    EXPECT_EQ(users->getUserIdByName(UserFeature::WELCOME_WIZARD_USER_NAME), 0u);
}

TEST_F(IgnitionConfigIT, AnAccountOfTheFilesNameThatExistsAlreadyCountsAsCreated)
{
    // As a start leaves it that stored the account and then stopped.
    QString error;
    // The account is made by hand with another e-mail than the file has, under the same name and
    // directory.
    const quint64 admin = users->createUser({{"directory_id", 1},
                                             {"name", "admin"},
                                             {"display_name", "admin"},
                                             {"roles", QStringList{"1"}},
                                             {"password", PASSWORD},
                                             {"email", EMAIL}},
                                            error);
    ASSERT_NE(admin, 0u) << error.toStdString();
    writeIgnition(QStringLiteral("eula=true\n") + accountSection());
    // 3376 is missing since no account is created, but the run goes on to finish the wizard with
    // 3372.
    EXPECT_EQ(ignitionLines(process()), expectedLines({"DEBUG 3369", "INFO 3374", "INFO 3375", "INFO 3372"}));
    EXPECT_TRUE(wizardFinished());
    // The same id as before: the existing account is kept and not replaced.
    EXPECT_EQ(users->getUserIdByName(QStringLiteral("admin")), admin);
    EXPECT_EQ(users->getUserIdByName(UserFeature::WELCOME_WIZARD_USER_NAME), 0u);
    EXPECT_EQ(users->getUsers().size(), 1);

    // The wizard's own account never stands for the file's: finishing would
    // remove it and leave no administrator.
    firstStart();
    // Kept to show afterwards that the wizard account is the same one and was neither replaced nor
    // removed.
    const quint64 wizard = users->getUserIdByName(UserFeature::WELCOME_WIZARD_USER_NAME);
    writeIgnition(QStringLiteral("eula=true\n") + accountSection(UserFeature::WELCOME_WIZARD_USER_NAME, QString()));
    const QList<QString> lines = process();
    EXPECT_TRUE(reasonOf(lines).startsWith(QStringLiteral("failed to save user, "))) << reasonOf(lines).toStdString();
    EXPECT_FALSE(wizardFinished());
    EXPECT_EQ(users->getUserIdByName(UserFeature::WELCOME_WIZARD_USER_NAME), wizard);
}

TEST_F(IgnitionConfigIT, AFileThatIsNotRegularOrHoldsEncodedValuesIsRefusedUnread)
{
    struct Case
    {
        const char* name;
        std::function<void()> prepare;
        QString reason;
    };
    // The reason names the full path in quotes, so the expected text is built from the temporary
    // folder of this test.
    const QString notRegular = QStringLiteral("ignition file \"%1\" is not a regular file").arg(ignitionPath());
    // "@Variant(" is the form in which QSettings writes a serialised QVariant to an INI file;
    // reading such a value would make it rebuild an object from bytes in the file. It has to be
    // refused by its text, and the reason names the key and the file.
    const QList<Case> cases = {
        // Reading a FIFO would wait for a writer for ever.
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(QFile::encodeName(ignitionPath()).constData(), 0600), 0); }, notRegular},
        {"a folder", [&] { ASSERT_TRUE(QDir(folder.path()).mkdir(QStringLiteral("ignition.conf"))); }, notRegular},
        {"an encoded value",
         [&] { writeIgnition(QStringLiteral("eula=true\n[user]\nname=@Variant(\\0\\0\\0\\x7f)\n")); },
         QStringLiteral("ignition file invalid, Invalid value of key \"user/name\" in file \"%1\": encoded values "
                        "are not accepted")
             .arg(ignitionPath())},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The case before may have left a folder or a FIFO under this name. The first call clears
        // a folder and the second anything else.
        QDir(ignitionPath()).removeRecursively();
        QFile::remove(ignitionPath());
        c.prepare();
        const QString before = snapshot();
        const QList<QString> lines = process();
        // The error follows 3369 directly, without 3374, so the run ends before the content is
        // accepted. Unlike a missing file, one of the wrong kind is an error.
        EXPECT_EQ(ignitionLines(lines), expectedLines({"DEBUG 3369", "ERROR 3370"}));
        EXPECT_EQ(reasonOf(lines), c.reason);
        EXPECT_EQ(snapshot(), before);
    }
}

TEST_F(IgnitionConfigIT, ImportModeHandsThePackageToTheImportWorkflowInstead)
{
    // The file gives the path relative to itself, and the workflow is expected to get the full,
    // cleaned path. No package exists there; the test block just records its variables.
    const QString package = QDir::cleanPath(folder.filePath(QStringLiteral("packages/export.zip")));
    const QString failed = QStringLiteral("Failed import file, ") + package;
    struct Case
    {
        const char* name;
        bool withWorkflow;
        bool result;
        QStringList lines;
        QString reason;
    };
    const QStringList head = expectedLines({"DEBUG 3369", "INFO 3374", "INFO 3375"});
    const QList<Case> cases = {
        {"imported", true, true, head + expectedLines({"INFO 5115", "INFO 3372"}), {}},
        {"refused by the workflow", true, false, head + expectedLines({"INFO 5116", "ERROR 3370"}), failed},
        {"no workflow for the event", false, false, head + expectedLines({"INFO 5116", "ERROR 3370"}), failed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        firstStart();
        // Has no definitions, so the import event finds no workflow. It is put into the registry
        // for one case only, since the next firstStart() builds a new registry with the fixture's
        // factory.
        tesk::workflow::WorkflowFactory empty(folder.filePath(QStringLiteral("empty")), &blocks, QStringList());
        if (!c.withWorkflow)
            registry->add(&empty);
        ImportProbe::seen.clear();
        ImportProbe::result = c.result;
        // The text has quotes in it to show that it reaches the log line unchanged.
        ImportProbe::errorMessage = c.result ? QString() : QStringLiteral("package \"x\" is damaged");
        // The account section stays unused in import mode.
        writeIgnition(QStringLiteral("eula=true\n[config]\nimport=packages/export.zip\nimport_password=%1\n"
                                     "[security]\nsession_cookie_samesite=Strict\n")
                          .arg(IMPORT_PASSWORD)
                      + accountSection());

        const QList<QString> lines = process();
        // Both kinds of failure give the same two lines, 5116 and then the error: an event nobody
        // answers counts as a failed import and is not skipped.
        EXPECT_EQ(ignitionLines(lines), c.lines);
        EXPECT_EQ(reasonOf(lines), c.reason);
        // Without a workflow the block does not run, and there is nothing recorded to compare.
        if (c.withWorkflow) {
            EXPECT_EQ(ImportProbe::seen, (QVariantMap{{"_internal.header.filepath", package},
                                                      {"_internal.header.password", IMPORT_PASSWORD},
                                                      {"_internal.header.filename", "export.zip"}}));
        }
        if (!c.result) {
            // The final reason names just the package; the message of the workflow stands in 5116.
            // With no workflow there was nobody to leave a message, and it is expected to be
            // empty.
            const QList<QString> refused = testsupport::linesOf(lines, 5116);
            ASSERT_EQ(refused.size(), 1);
            EXPECT_TRUE(refused.first().contains(QStringLiteral("schemaImportPath='%1'").arg(package)));
            const QString message = c.withWorkflow ? ImportProbe::errorMessage : QString();
            EXPECT_TRUE(refused.first().contains(QStringLiteral("errorMessage='%1'").arg(message)));
        } else {
            EXPECT_TRUE(testsupport::linesOf(lines, 5115)
                            .value(0)
                            .contains(QStringLiteral("schemaImportPath='%1'").arg(package)));
        }
        EXPECT_EQ(wizardFinished(), c.result);
        // Unlike a run that creates an account, a finished import keeps the wizard account.
        // "admin" is not created either, although the file describes it.
        EXPECT_NE(users->getUserIdByName(UserFeature::WELCOME_WIZARD_USER_NAME), 0u);
        EXPECT_EQ(users->getUserIdByName(QStringLiteral("admin")), 0u);
        // A package goes to the workflow as a file; its values do not pass through the import of a
        // schema file, which would have saved the policy.
        EXPECT_TRUE(policy.saved().isEmpty());
        // "Strict" is stored after a successful import alone, so the cookie setting comes after
        // the package and a failed import leaves it as it was.
        EXPECT_EQ(stored(tesk::rest::SESSION_COOKIE_CONFIG_PATH),
                  (QVariantMap{{"samesite", c.result ? "Strict" : "Lax"}}));
    }
}

// The shipped definition of the event: the core's export and import blocks
// on the package, with "workflow.result" as the first start reads it.
TEST_F(IgnitionConfigIT, TheShippedImportDefinitionImportsThePackage)
{
    // Has to run before the definition is opened below from the resources of the core.
    tesk::core::initCoreWorkflows();
    QFile definition(QStringLiteral(":/workflows/import_ignition.workflow"));
    ASSERT_TRUE(definition.open(QIODevice::ReadOnly));
    QDir(folder.path()).mkpath(QStringLiteral("shipped"));
    // Copied into a folder of its own, so the factory loads this definition and not the one of the
    // test block, which answers the same event.
    write(QStringLiteral("shipped/import_ignition.workflow"), QString::fromUtf8(definition.readAll()));
    QDir(folder.path()).mkpath(QStringLiteral("packages"));
    QDir(folder.path()).mkpath(QStringLiteral("data"));
    for (const char* name : {"settings_export.json", "wf_config_export.json"})
        write(QStringLiteral("packages/") + QLatin1String(name), QStringLiteral("{}"));
    const QString package = QDir::cleanPath(folder.filePath(QStringLiteral("packages/export.zip")));
    // Packs the two files, each an empty JSON object, under the password and at the path the
    // ignition file will name. The rows below then differ in nothing but the password they give.
    ASSERT_TRUE(tesk::core::ExporterBlock::addToArchive(
        {folder.filePath(QStringLiteral("packages/settings_export.json")),
         folder.filePath(QStringLiteral("packages/wf_config_export.json"))},
        package, IMPORT_PASSWORD));
    testsupport::IniFiles iniFiles;
    // The data directory lies in the temporary folder, so what the blocks keep there goes away
    // with the test.
    const QString ini = iniFiles.writeNew("[internal]\ndata_directory="
                                          + QFile::encodeName(folder.filePath(QStringLiteral("data"))) + '\n');
    tesk::core::CoreConfigLoader loader(QSettings(ini, QSettings::IniFormat), ini);

    const struct
    {
        const char* name;
        QString password;
        QStringList lines;
    } cases[] = {
        {"the package's password", IMPORT_PASSWORD, expectedLines({"INFO 5115", "INFO 3372"})},
        {"another password", QStringLiteral("wrong-password"), expectedLines({"INFO 5116", "ERROR 3370"})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        firstStart();
        tesk::core::CoreWorkflowBlockRegistry coreBlocks;
        tesk::workflow::WorkflowFactory shipped(folder.filePath(QStringLiteral("shipped")), &coreBlocks, QStringList());
        // Takes the place of the fixture's factory, which would answer the event with the test
        // block. The registry is new after firstStart(), so this and the loader have to be added
        // for every case.
        registry->add(&shipped);
        registry->add(&loader);
        shipped.setServices(registry.get());
        writeIgnition(QStringLiteral("eula=true\n[config]\nimport=packages/export.zip\nimport_password=%1\n")
                          .arg(c.password));
        const QStringList lines = ignitionLines(process());
        // Compares the last two lines, which hold the outcome of the import and the end of the
        // run.
        EXPECT_EQ(lines.mid(lines.size() - 2), c.lines);
        // The package is the user's file: neither a successful nor a failed import may remove or
        // move it.
        EXPECT_TRUE(QFileInfo::exists(package));
        // The factory and the block registry of this case end with the loop body, so the store and
        // the registry that refer to them are taken down first.
        stop();
    }
}

TEST_F(IgnitionConfigIT, TheSchemaFileIsImportedFromBesideTheIgnitionFile)
{
    QVariantMap changed = policy.store.exportConfig();
    QVariantMap config = changed.value("config").toMap();
    config.insert(QStringLiteral("policy.rule"), QVariantMap{{"values", QVariantMap{{"audit", true}}}});
    changed.insert(QStringLiteral("config"), config);
    const QString changedText = QString::fromUtf8(QJsonDocument::fromVariant(changed).toJson());
    QDir(folder.path()).mkpath(QStringLiteral("conf"));
    // The reasons are expected to hold the full path although the file gives "conf/missing.json",
    // which shows that a relative path is taken from the folder of the ignition file and not from
    // the working directory.
    const QString missing = QDir::cleanPath(folder.filePath(QStringLiteral("conf/missing.json")));
    const QString values = QDir::cleanPath(folder.filePath(QStringLiteral("conf/values.json")));

    struct Case
    {
        const char* name;
        QString importKey;
        QString content; // null: no file
        QStringList lines;
        QString reason;
    };
    const QStringList head = expectedLines({"DEBUG 3369", "INFO 3374", "INFO 3375"});
    // A file that cannot be imported is refused before anything is written.
    const QStringList refused = expectedLines({"DEBUG 3369", "INFO 3374", "ERROR 3370"});
    // The cases share one database with no first start between them, so their order counts: the
    // fourth meets the values the third has stored. It also gives the full path, which has to work
    // as well as the relative one.
    const QList<Case> cases = {
        {"missing file", "conf/missing.json", {}, refused, "failed to open import file, " + missing},
        {"not JSON", "conf/values.json", "{\"schema-version\": ", refused, "import file format invalid, " + values},
        {"changed values", "conf/values.json", changedText,
         head + expectedLines({"INFO 3377", "INFO 4035", "INFO 4809"}), {}},
        // The wizard is still open: the next start imports the file again,
        // and values stored already count as imported.
        {"the stored values", values, changedText, head + expectedLines({"INFO 3377", "INFO 4035", "INFO 4809"}),
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.content.isNull())
            write(QStringLiteral("conf/values.json"), c.content);
        writeIgnition(QStringLiteral("eula=true\n[config]\nimport=%1\n").arg(c.importKey));
        const QList<QString> lines = process();
        EXPECT_EQ(ignitionLines(lines), c.lines);
        EXPECT_EQ(reasonOf(lines), c.reason);
    }
    // Two runs logged 3377 and one save was made. The second file held the stored values, and the
    // first two cases were refused before any write.
    ASSERT_EQ(policy.saved().size(), 1);
    EXPECT_EQ(policy.store.getPage(QStringLiteral("policy.rule")).value("audit"), true);
    // A schema file is imported directly, so the event for packages is not raised in any of the
    // four runs.
    EXPECT_EQ(ImportProbe::runs, 0);
}

TEST_F(IgnitionConfigIT, SkippingTheStartupPagesConfirmsAFinishedMigrationAtEveryStart)
{
    struct Case
    {
        const char* name;
        tesk::MigrationStatus status;
        qint32 percentage;
        bool confirmed;
    };
    // The status and the percentage have to agree: finished at 99 and running at 100 both leave
    // the migration unconfirmed.
    const QList<Case> cases = {
        {"finished at 100 %", tesk::FINISHED, 100, true},
        {"finished at 99 %", tesk::FINISHED, 99, false},
        {"running at 100 %", tesk::RUNNING, 100, false},
    };
    writeIgnition(QStringLiteral("eula=true\n[internal]\nskip_startup_pages=true\n"));
    // Goes through all cases with the wizard open and with it finished, since the confirmation
    // must come before the point where a finished wizard ends the run.
    for (const bool finishedWizard : {false, true}) {
        QString error;
        ASSERT_TRUE(store->setConfiguration(tesk::rest::WELCOME_WIZARD_CONFIG_PATH, {{"finished", finishedWizard}},
                                            QString(), error));
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (finishedWizard ? ", wizard finished" : ""));
            // Set anew for each case with "confirmed" off; otherwise the confirmation of the first
            // case would carry over to the next ones.
            tesk::MigrationStruct migration;
            migration.status = c.status;
            migration.percentage = c.percentage;
            migration.confirmed = false;
            asset.updateMigrationStage(migration);
            const QList<QString> lines = process();
            EXPECT_EQ(asset.getMigrationStage().confirmed, c.confirmed);
            EXPECT_EQ(asset.getMigrationStage().status, c.status);
            // With skipping on, "finished" becomes true as well. A file without the key leaves it
            // false, as the table of files further up shows.
            EXPECT_EQ(stored(tesk::rest::FIRST_START_PAGE_CONFIG_PATH),
                      (QVariantMap{{"finished", true}, {"version", 2}, {"skip_startup_pages", true}}));
            // The confirmation happened in both branches, though the finished wizard stops the run
            // at 3371 and the open one goes on to 3375.
            EXPECT_EQ(ignitionLines(lines),
                      finishedWizard
                          ? expectedLines({"DEBUG 3369", "INFO 3374", "DEBUG 3371"})
                          : expectedLines({"DEBUG 3369", "INFO 3374", "INFO 3375", "INFO 4035", "INFO 4809"}));
        }
    }

    // The migration is finished at 100 again, so the key in the file is all that differs from the
    // first confirmed case.
    writeIgnition(QStringLiteral("eula=true\n[internal]\nskip_startup_pages=false\n"));
    tesk::MigrationStruct migration;
    migration.status = tesk::FINISHED;
    migration.percentage = 100;
    migration.confirmed = false;
    asset.updateMigrationStage(migration);
    process();
    EXPECT_FALSE(asset.getMigrationStage().confirmed) << "only a file that skips the pages confirms";

    writeIgnition(QStringLiteral("eula=true\n[internal]\nskip_startup_pages=true\n"));
    tesk::ServiceRegistry withoutAsset;
    // Has the store and not the GlobalAsset that holds the migration. The run then ends with an
    // error, although the file itself is valid. The capture is made here because process() would
    // use the fixture's registry.
    withoutAsset.add(store.get());
    testsupport::LogCapture capture;
    IgnitionConfig(ignitionPath(), &withoutAsset).process();
    EXPECT_EQ(reasonOf(capture.sync()), QStringLiteral("Can not get Migration status"));
}

TEST_F(IgnitionConfigIT, AFailedFinishIsWarnedAndTurnsTheEndIntoAnError)
{
    struct Case
    {
        const char* name;
        const char* warning;
        // Breaks one step of the finish and returns what undoes it, if anything has to be undone.
        // The first two cases return null: the validator goes with the store, and the deleted
        // account comes back with the next first start.
        std::function<std::unique_ptr<testsupport::ScopedSql>()> breakIt;
    };
    const QList<Case> cases = {
        {"the store refuses the wizard state", "WARNING 3378",
         [&] {
             store->addValidator(tesk::rest::WELCOME_WIZARD_CONFIG_PATH, new RefusingValidator);
             return nullptr;
         }},
        {"no wizard account", "WARNING 3379",
         [&] {
             EXPECT_TRUE(users->deleteUser(users->getUserIdByName(UserFeature::WELCOME_WIZARD_USER_NAME)));
             return nullptr;
         }},
        {"the wizard account cannot be removed", "WARNING 3380",
         [&] {
             // The trigger stops updates of the wizard's row alone, so the new account can still
             // be stored. It works because removing a user updates the row; a plain delete would
             // not fire it.
             return std::make_unique<testsupport::ScopedSql>(
                 setup,
                 QStringLiteral("CREATE FUNCTION setup.refuse_change() RETURNS trigger LANGUAGE plpgsql AS "
                                "$$BEGIN RAISE EXCEPTION 'refused'; END$$;"
                                "CREATE TRIGGER refuse_wizard BEFORE UPDATE ON setup.shared_user FOR EACH ROW "
                                "WHEN (OLD.name = 'cvwelcomewizard') EXECUTE FUNCTION setup.refuse_change()"),
                 QStringLiteral("DROP TRIGGER refuse_wizard ON setup.shared_user;"
                                "DROP FUNCTION setup.refuse_change()"));
         }},
    };
    writeIgnition(QStringLiteral("eula=true\n") + accountSection());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        firstStart();
        // Called after the first start, which has to make the wizard account undisturbed. The
        // object lives to the end of the loop body, so the trigger is dropped before the next case
        // starts.
        const std::unique_ptr<testsupport::ScopedSql> broken = c.breakIt();
        // 3376 comes before the warning: the account is stored first and finishing is the last
        // step, so a failure there ends with 3373 and not with the refusal 3370.
        EXPECT_EQ(ignitionLines(process()),
                  expectedLines({"DEBUG 3369", "INFO 3374", "INFO 3375", "INFO 3376", c.warning, "ERROR 3373"}));
        EXPECT_NE(users->getUserIdByName(QStringLiteral("admin")), 0u) << "what was applied stays";
    }
}

TEST_F(IgnitionConfigIT, SecretsOfTheFileNeverReachALogLine)
{
    // All six differ, so a hit names the value that leaked. Four belong to the process settings,
    // which the run accepts without applying them.
    const QStringList secrets = {PASSWORD, IMPORT_PASSWORD, QStringLiteral("db-secret-1"),
                                 QStringLiteral("db-private-2"), QStringLiteral("cache-secret-3"),
                                 QStringLiteral("broker-secret-4")};
    const QString settings = QStringLiteral("[dbserver]\npassword=%1\nprivate_password=%2\n[cache]\npassword=%3\n"
                                            "[broker]\npassword=%4\n")
                                 .arg(secrets[2], secrets[3], secrets[4], secrets[5]);
    // Makes the first file's import fail, since error lines are where a run repeats details of its
    // input. The message of the workflow does reach the log, so it holds none of the secrets.
    ImportProbe::result = false;
    ImportProbe::errorMessage = QStringLiteral("wrong password");
    // Refused and failed runs first, then the account is created, and a file
    // naming another one finds the wizard finished.
    const QList<QString> files = {
        QStringLiteral("eula=true\n[config]\nimport=p.zip\nimport_password=%1\n").arg(IMPORT_PASSWORD) + settings,
        QStringLiteral("eula=false\n") + accountSection() + settings,
        QStringLiteral("eula=true\n[security]\nsession_cookie_samesite=x\n") + accountSection() + settings,
        QStringLiteral("eula=true\n") + accountSection() + settings,
        QStringLiteral("eula=true\n") + accountSection(QStringLiteral("admin2"), QString()) + settings,
    };
    // The lines of all runs are gathered before they are searched. No first start lies between the
    // files, so the fourth one finishes the wizard and the fifth meets it finished.
    QList<QString> lines;
    for (const QString& file : files) {
        writeIgnition(file);
        lines += process();
    }
    // The two counts prove that the runs took the intended ways: three files refused or failed and
    // one finished. Without them the search below would also succeed if the runs had logged next
    // to nothing.
    EXPECT_EQ(testsupport::linesOf(lines, 3370).size(), 3);
    EXPECT_EQ(testsupport::linesOf(lines, 3372).size(), 1);
    EXPECT_EQ(testsupport::linesGivingAway(lines, secrets), QList<QString>());
}

} // namespace
