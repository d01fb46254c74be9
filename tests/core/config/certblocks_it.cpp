// The certificate blocks run directly on the core's configuration store on
// the test cluster, with the certificate manager of the database mode
// following the stored list, as the core wires them.

#include "core/config/certtestfiles.h"
#include "core/coreblockrun.h"

#include "common/extension/auditlog.h"
#include "common/foundation/config/configtestsupport.h"
#include "common/foundation/logtestsupport.h"
#include "common/foundation/serviceregistry.h"
#include "core/config/coreconfigdb.h"
#include "core/config/coreconfigloader.h"
#include "rest/cert.h"
#include "rest/certmanagernonshared.h"
#include "rest/certmanagershared.h"
#include "rest/sharedkey.h"
#include "schemaconfig/schemaconfigstoretestsupport.h"
#include "support/dbpgmodule.h"
#include "support/pgcluster.h"
#include "support/qtprinters.h"
#include "support/userfeatures.h"
#include "users/scanpolicytestsupport.h"
#include "workflow/workflowcontext.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QJsonDocument>
#include <QtCore/QRegularExpression>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <atomic>
#include <thread>

namespace certblocks_it {

using tesk::core::CoreConfigDb;

namespace {

const QString CERTS_PATH = QStringLiteral("/admin/config/certs");
// The start value of the error variable, so it is still there after a success. A list refused for
// its content or its use adds ". " and the reason.
const QString GENERIC_ERROR = QStringLiteral("Error while modifying cert information");
const QString FILE_ERROR = QStringLiteral("The cert file is not valid or the file does not exist");
const QByteArray NO_ITEMS = R"({"items": []})";

// The options of the shipped PUT definition.
const QVariantMap SET_OPTIONS{{"config", CERTS_PATH},
                              {"input", "&body"},
                              {"user", "&user.name"},
                              {"errorOutput", "certError"},
                              {"responseCode", "certCode"}};

// `cert` and `key` are paths of files, not PEM text; the block reads the files itself.
QVariantMap entry(const QString& name, const QString& cert, const QString& key)
{
    return {{"name", name}, {"cert", cert}, {"key", key}};
}

// What a run of the installation block left.
struct Outcome
{
    bool stored;
    // Filled on success too, with the start text here and 400 in `code`, so tests look at `stored`
    // first.
    QVariant error;
    QVariant code;
};

// Certificates of three subjects with their keys, as files of a folder.
struct CertFiles
{
    // The PEM texts stay in `a` and `b` beside the files, so a test can compare against them even
    // after it has overwritten a file.
    CertFiles()
        : a(coretest::selfSignedPem({{"CN", "alpha"}}))
        , b(coretest::selfSignedPem({{"CN", "beta"}}))
    {
        aCert = coretest::writeTestFile(folder.path(), QStringLiteral("a.crt"), a.cert);
        aKey = coretest::writeTestFile(folder.path(), QStringLiteral("a.key"), a.key);
        bCert = coretest::writeTestFile(folder.path(), QStringLiteral("b.crt"), b.cert);
        bKey = coretest::writeTestFile(folder.path(), QStringLiteral("b.key"), b.key);
        // The key of "alpha" again, encrypted with a passphrase: paired with aCert, the passphrase
        // is the only thing that can make it be refused.
        const QSslKey plain(a.key, QSsl::Ec);
        lockedKey = coretest::writeTestFile(folder.path(), QStringLiteral("locked.key"), plain.toPem("passphrase"));
    }

    // Entries "a" and "b", each with its own files.
    QVariantList both() const { return {entry("a", aCert, aKey), entry("b", bCert, bKey)}; }

    QTemporaryDir folder;
    coretest::PemPair a;
    coretest::PemPair b;
    QString aCert, aKey, bCert, bKey, lockedKey;
};

// The core's configuration store in the database mode asked for, its
// certificate manager of that mode following the certificate list, and the
// core's configuration file; each test starts on empty settings and
// secrets, the cipher's key stored by the store's features.
class CertBlocksIT : public testsupport::DbpgSuite<CertBlocksIT>
{
public:
    static constexpr const char* database = "certblocks_it";
    static constexpr const char* instance = "cert-blocks";
    static constexpr bool requireCluster = true;

protected:
    // Makes no store: each test calls start() with its mode. The database outlives a single test,
    // so the rows left by the one before are cleared here.
    void SetUp() override
    {
        ASSERT_NE(manager, nullptr);
        ASSERT_TRUE(dataDirectory.isValid());
        testsupport::clearUserTables(setup);
        // The HTTPS settings are kept per instance.
        testsupport::runSql(setup, QStringLiteral("TRUNCATE setup.private_parameter"));
        audit.init(manager);
        policy = std::make_unique<testsupport::PolicyStore>(userstest::scanPolicySchema(),
                                                             userstest::scanPolicy(NO_ITEMS, NO_ITEMS, NO_ITEMS));
    }

    void TearDown() override
    {
        // The store holds a raw pointer to the certificate manager and has it as a listener, so it
        // goes first.
        store.reset();
        certs.reset();
    }

    // In mode 4 certificates are kept as encrypted secrets, in mode 1 the list keeps file paths. A
    // test may call this again: the store is rebuilt in the new mode while the database keeps its
    // rows, which lets a test read one mode's data in the other.
    void start(int dbMode)
    {
        // The old store must be gone before the loader and the certificate manager it refers to
        // are replaced below.
        store.reset();
        const QString ini = iniFiles.writeNew("[global]\ndbmode=" + QByteArray::number(dbMode)
                                              + "\ninstance_name=cert-blocks\n[internal]\n"
                                                "default_admin_email=first@example.org\n");
        loader = std::make_unique<tesk::core::CoreConfigLoader>(QSettings(ini, QSettings::IniFormat), ini);
        if (tesk::core::isSharedDbMode(tesk::core::dbModeType(dbMode)))
            certs = std::make_unique<tesk::rest::CertManagerShared>();
        else
            certs = std::make_unique<tesk::rest::CertManagerNonShared>();
        services.add(manager);
        services.add(loader.get());
        store = std::make_unique<CoreConfigDb>(dataDirectory.path(), &audit, certs.get());
        services.add<CoreConfigDb>(store.get());
        services.add<tesk::rest::ConfigDb>(store.get());
        store->init(&services, &policy->store);
        // This is how a stored list reaches the manager: without it served() would not follow
        // setCerts().
        store->addListener(certs.get());
    }

    Outcome setCerts(const QVariant& list)
    {
        tesk::workflow::WorkflowContext context;
        context.m_services = &services;
        QVariantMap body;
        // An invalid QVariant leaves "certs" out of the body, which is a different request from an
        // empty list.
        if (list.isValid())
            body.insert(QStringLiteral("certs"), list);
        context.insert(QStringLiteral("body"), body);
        context.insert(QStringLiteral("user.name"), QStringLiteral("LOCAL/admin"));
        const bool stored = coretest::startBlock(QStringLiteral("SetCert"), SET_OPTIONS, context);
        return {stored, context.m_variables.value(QStringLiteral("certError")),
                context.m_variables.value(QStringLiteral("certCode"))};
    }

    // Runs GetCertInfo for the index; the description, or an invalid value
    // when it took "error" (the output variable then still holds its mark).
    QVariant describe(const QVariant& index)
    {
        tesk::workflow::WorkflowContext context;
        context.m_services = &services;
        context.insert(QStringLiteral("index"), index);
        context.insert(QStringLiteral("info"), QStringLiteral("untouched"));
        const bool found = coretest::startBlock(QStringLiteral("GetCertInfo"),
                                                {{"cert_index", "&index"}, {"output", "info"}}, context);
        const QVariant info = context.m_variables.value(QStringLiteral("info"));
        if (!found) {
            EXPECT_EQ(info, QVariant(QStringLiteral("untouched")));
            return {};
        }
        return info;
    }

    QVariantList storedList() { return store->getConfiguration(CERTS_PATH).value(QStringLiteral("certs")).toList(); }

    // Every certificate secret with its stored text, by name.
    QVariantMap storedSecrets()
    {
        // json_object_agg gives NULL over no rows; coalesce turns it into '{}', so no secrets
        // means an empty map. The row setup_info_key is left out, as it would otherwise be counted
        // among the certificate secrets.
        const QString rows = testsupport::runSql(
            setup, QStringLiteral("SELECT coalesce(json_object_agg(name, secret), '{}') FROM setup.shared_secret "
                                  "WHERE name <> 'setup_info_key'"));
        return QJsonDocument::fromJson(rows.toUtf8()).toVariant().toMap();
    }

    // The object a stored secret holds, decrypted with the shared key.
    QVariantMap openSecret(const QString& stored)
    {
        // sharedCipher() may return no value, and dereferencing it then would be undefined. The
        // failure is recorded and an empty map returned, which the caller's comparisons then meet.
        const std::optional<tesk::rest::DataEncrypter> cipher =
            tesk::rest::sharedCipher(store->getSecret(tesk::rest::SHARED_KEY_SECRET));
        EXPECT_TRUE(cipher);
        if (!cipher)
            return {};
        return QJsonDocument::fromJson(tesk::rest::decryptFromText(*cipher, stored)).toVariant().toMap();
    }

    // The certificate and key the manager serves under the name.
    std::pair<QByteArray, QByteArray> served(const QString& name)
    {
        const std::unique_ptr<tesk::rest::Cert> cert(certs->getCert(name));
        // No certificate gives two empty arrays, which equal no real pair, so callers need no
        // check of their own.
        if (!cert || cert->getCertificate().isEmpty())
            return {};
        return {cert->getCertificate().first().toPem(), cert->getPrivateKey()};
    }

    QTemporaryDir dataDirectory;
    testsupport::IniFiles iniFiles;
    tesk::audit::AuditLog audit{false};
    std::unique_ptr<tesk::rest::CertManager> certs;
    std::unique_ptr<tesk::core::CoreConfigLoader> loader;
    std::unique_ptr<testsupport::PolicyStore> policy;
    tesk::ServiceRegistry services;
    // Declared after the objects it has pointers to: members are destroyed in reverse order, so
    // the store goes before them even if TearDown() has not reset it.
    std::unique_ptr<CoreConfigDb> store;
    CertFiles files;
};

// 32 lowercase hex digits, the form of a generated secret name. The trigger in the test of refused
// secrets counts rows by the same pattern.
const QRegularExpression SECRET_NAME(QStringLiteral("^[0-9a-f]{32}$"));

TEST_F(CertBlocksIT, SharedModeStoresEachCertificateAsAnEncryptedSecretOfANewName)
{
    ASSERT_NO_FATAL_FAILURE(start(4));
    testsupport::LogCapture capture;
    const Outcome outcome = setCerts(files.both());
    ASSERT_TRUE(outcome.stored) << outcome.error.toString().toStdString();
    // The start values stay on success.
    EXPECT_EQ(outcome.error, QVariant(GENERIC_ERROR));
    EXPECT_EQ(outcome.code, QVariant(400));

    const QVariantList list = storedList();
    ASSERT_EQ(list.size(), 2);
    const QVariantMap secrets = storedSecrets();
    ASSERT_EQ(secrets.size(), 2);
    const coretest::PemPair* pems[] = {&files.a, &files.b};
    QSet<QString> names;
    for (int i = 0; i < 2; ++i) {
        const QVariantMap stored = list.at(i).toMap();
        EXPECT_EQ(stored.value("name"), QVariant(i == 0 ? "a" : "b"));
        EXPECT_EQ(stored.value("cert"), QVariant(QString()));
        EXPECT_EQ(stored.value("key"), QVariant(QString()));
        const QString name = stored.value("secret_key").toString();
        EXPECT_TRUE(SECRET_NAME.match(name).hasMatch()) << name.toStdString();
        names.insert(name);

        const QString raw = secrets.value(name).toString();
        // "BEGIN" is part of each PEM header, so finding it would mean that the text was stored
        // unencrypted.
        EXPECT_FALSE(raw.contains(QLatin1String("BEGIN"))) << "a secret in clear";
        const QVariantMap opened = openSecret(raw);
        // The secret holds the PEM contents of the files, not their paths, so the list can do
        // without the paths.
        EXPECT_EQ(opened.value("cert").toString().toUtf8(), pems[i]->cert);
        EXPECT_EQ(opened.value("key").toString().toUtf8(), pems[i]->key);
        EXPECT_EQ(opened.value("name"), stored.value("name"));
    }
    EXPECT_EQ(names.size(), 2);

    // What the batch certificate signs with follows the store.
    EXPECT_EQ(served(QStringLiteral("a")), std::make_pair(files.a.cert, files.a.key));
    EXPECT_EQ(served(QStringLiteral("b")), std::make_pair(files.b.cert, files.b.key));

    for (const QString& line : capture.sync())
        EXPECT_FALSE(coretest::showsPem(line.toUtf8(), {&files.a, &files.b})) << line.toStdString();
    EXPECT_FALSE(coretest::showsPem(
        testsupport::runSql(setup, QStringLiteral("SELECT string_agg(l::text, ' ') FROM audit.log l")).toUtf8(),
        {&files.a, &files.b}));
    // Guards the check above against passing for want of data: at least one audit row must mention
    // secret_key.
    EXPECT_NE(testsupport::runSql(setup, QStringLiteral("SELECT count(*) FROM audit.log l WHERE l::text LIKE "
                                                        "'%secret_key%'")),
              QStringLiteral("0"))
        << "the change was audited";
}

TEST_F(CertBlocksIT, ReSendingTheStoredListMovesEveryEntryToANewSecret)
{
    ASSERT_NO_FATAL_FAILURE(start(4));
    ASSERT_TRUE(setCerts(files.both()).stored);
    const QVariantList before = storedList();
    const QVariantMap secretsBefore = storedSecrets();

    // The entries read back have empty paths and a secret_key, so the block has to take
    // certificate and key from the earlier secrets. It stores them under new names and removes the
    // old ones: two secrets before, two after, none in common.
    const Outcome again = setCerts(before);
    ASSERT_TRUE(again.stored) << again.error.toString().toStdString();
    const QVariantList after = storedList();
    ASSERT_EQ(after.size(), 2);
    const QVariantMap secretsAfter = storedSecrets();
    EXPECT_EQ(secretsAfter.size(), 2) << "the old secrets are gone";
    for (int i = 0; i < 2; ++i) {
        const QString name = after.at(i).toMap().value("secret_key").toString();
        EXPECT_FALSE(secretsBefore.contains(name));
        EXPECT_TRUE(secretsAfter.contains(name));
        // The re-sent entry carries its earlier secret's name inside the new one.
        EXPECT_EQ(openSecret(secretsAfter.value(name).toString()).value("secret_key"),
                  before.at(i).toMap().value("secret_key"));
    }
    EXPECT_EQ(served(QStringLiteral("b")), std::make_pair(files.b.cert, files.b.key));
}

TEST_F(CertBlocksIT, ARefusedPathCertificateOrKeyChangesNothing)
{
    const QString folder = files.folder.path();
    // Points to the same readable file as files.aCert, so the refusal can only come from the path
    // being relative.
    const QString relative = QDir::current().relativeFilePath(files.aCert);
    struct Case
    {
        const char* what;
        QVariantList list;
        // 4464 for a path, 4301 for a certificate, 4302 for a key.
        int logId;
    };
    // The two-entry case has a valid first entry: nothing of it may remain once the second is
    // refused, whose certificate path names a key file. In the last case the secret name has the
    // right form, but no such secret exists.
    const QList<Case> cases = {
        {"a relative path to a readable file", {entry("c", relative, files.aKey)}, 4464},
        {"a missing file", {entry("c", folder + "/none.crt", files.aKey)}, 4464},
        {"a folder", {entry("c", files.aCert, folder)}, 4464},
        {"certificate and key swapped", {entry("c", files.aKey, files.aCert)}, 4301},
        {"a passphrase key", {entry("c", files.aCert, files.lockedKey)}, 4302},
        {"the second of two invalid", {entry("c", files.aCert, files.aKey), entry("d", files.bKey, files.bKey)}, 4301},
        {"no files and no secret", {QVariantMap{{"name", "c"}, {"secret_key", "0123456789abcdef0123456789abcdef"}}},
         4301},
    };
    for (const int mode : {4, 1}) {
        ASSERT_NO_FATAL_FAILURE(start(mode));
        // An entry is stored first, so that "changes nothing" is compared with a list and, in mode
        // 4, a secret that could have been lost.
        ASSERT_TRUE(setCerts(QVariantList{entry("a", files.aCert, files.aKey)}).stored);
        const QVariantList listBefore = storedList();
        const QVariantMap secretsBefore = storedSecrets();
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + " in mode " + std::to_string(mode));
            testsupport::LogCapture capture;
            const Outcome outcome = setCerts(c.list);
            EXPECT_FALSE(outcome.stored);
            EXPECT_EQ(outcome.error, QVariant(FILE_ERROR));
            EXPECT_EQ(outcome.code, QVariant(400));
            EXPECT_EQ(storedList(), listBefore);
            EXPECT_EQ(storedSecrets(), secretsBefore);
            const QList<QString> lines = capture.linesWithId(c.logId);
            ASSERT_EQ(lines.size(), 1);
            // Neither the key nor the certificate check names what it read.
            if (c.logId != 4464) {
                // Log parameters are written as name='value', so a line without "=" carries none.
                // Refusals of a path are exempt from this check.
                EXPECT_FALSE(lines.first().contains(QLatin1Char('='))) << lines.first().toStdString();
            }
            if (c.logId == 4301) {
                // With the files swapped the key is bad as well, being a certificate, yet only
                // 4301 may appear: the check stops at the certificate.
                EXPECT_EQ(capture.countId(4302), 0) << "the certificate is checked first";
            }
        }
    }
}

TEST_F(CertBlocksIT, AKeyOfAnotherCertificateIsAccepted)
{
    for (const int mode : {4, 1}) {
        SCOPED_TRACE(mode);
        ASSERT_NO_FATAL_FAILURE(start(mode));
        // Certificate and key are each checked by themselves, not against one another. The test
        // fixes this for both modes: alpha's certificate with beta's key is stored and served as
        // given.
        EXPECT_TRUE(setCerts(QVariantList{entry("mixed", files.aCert, files.bKey)}).stored);
        EXPECT_EQ(served(QStringLiteral("mixed")), std::make_pair(files.a.cert, files.b.key));
    }
}

TEST_F(CertBlocksIT, ARefusedListLeavesTheSecretsOfBefore)
{
    for (const int mode : {4, 1}) {
        SCOPED_TRACE(mode);
        ASSERT_NO_FATAL_FAILURE(start(mode));
        ASSERT_TRUE(setCerts(QVariantList{entry("a", files.aCert, files.aKey)}).stored);
        QString error;
        // HTTPS now uses the certificate named "a", which is the reason an empty or missing list
        // is refused below.
        ASSERT_TRUE(store->setConfiguration(QStringLiteral("/admin/config/ssl"), {{"enabled", true}, {"cert", "a"}},
                                            QString(), error))
            << error.toStdString();
        const QVariantList listBefore = storedList();
        const QVariantMap secretsBefore = storedSecrets();

        struct Case
        {
            const char* what;
            QVariant list;
            QString error;
        };
        // These lists are not refused for their files, so the generic text with a reason is
        // expected and not FILE_ERROR. In the case without a name all files are valid; in mode 4
        // no secret made for them may be left behind.
        const QList<Case> cases = {
            {"an empty list while HTTPS is on", QVariantList(), GENERIC_ERROR + ". Cert is used for HTTPS"},
            {"no list while HTTPS is on", QVariant(), GENERIC_ERROR + ". Cert is used for HTTPS"},
            {"an entry without a name",
             QVariantList{entry("a", files.aCert, files.aKey), QVariantMap{{"cert", files.bCert}, {"key", files.bKey}}},
             GENERIC_ERROR + ". Missing key: name"},
            {"certs that is no list", QStringLiteral("a"), GENERIC_ERROR + ". Invalid value: certs"},
            {"an entry that is no object", QVariantList{QStringLiteral("a")}, GENERIC_ERROR + ". Invalid value: certs"},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            const Outcome outcome = setCerts(c.list);
            EXPECT_FALSE(outcome.stored);
            EXPECT_EQ(outcome.error, QVariant(c.error));
            EXPECT_EQ(outcome.code, QVariant(400));
            EXPECT_EQ(storedList(), listBefore);
            EXPECT_EQ(storedSecrets(), secretsBefore);
        }
        EXPECT_EQ(served(QStringLiteral("a")), std::make_pair(files.a.cert, files.a.key));
    }
}

TEST_F(CertBlocksIT, SecretsThatCannotAllBeStoredAreTakenBackAndTheListStays)
{
    ASSERT_NO_FATAL_FAILURE(start(4));
    ASSERT_TRUE(setCerts(QVariantList{entry("a", files.aCert, files.aKey)}).stored);
    const QVariantList listBefore = storedList();
    const QVariantMap secretsBefore = storedSecrets();
    // The database takes one more certificate secret, then refuses.
    const testsupport::ScopedSql refusing(
        setup,
        QStringLiteral(
            "CREATE FUNCTION pg_temp_refuse() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
            "IF (SELECT count(*) FROM setup.shared_secret WHERE name ~ '^[0-9a-f]{32}$') >= 2 THEN "
            "RAISE EXCEPTION 'refused by the test'; END IF; RETURN NEW; END $$;"
            "CREATE TRIGGER refuse_secrets BEFORE INSERT ON setup.shared_secret FOR EACH ROW "
            "EXECUTE FUNCTION pg_temp_refuse()"),
        QStringLiteral("DROP TRIGGER IF EXISTS refuse_secrets ON setup.shared_secret;"
                       "DROP FUNCTION IF EXISTS pg_temp_refuse()"));
    testsupport::LogCapture capture;
    // One certificate secret exists, that of "a". Before the insert for "b" the trigger counts 1
    // and lets it through; before the one for "c" it counts 2 and raises. The block then has to
    // delete the secret of "b", while that of "a" must remain although the new list does not name
    // it, because the old list is still in force.
    const Outcome outcome =
        setCerts(QVariantList{entry("b", files.bCert, files.bKey), entry("c", files.aCert, files.aKey)});
    EXPECT_FALSE(outcome.stored);
    EXPECT_EQ(outcome.error, QVariant(GENERIC_ERROR));
    // 500 and not 400: the request was valid and the storing failed.
    EXPECT_EQ(outcome.code, QVariant(500));
    EXPECT_EQ(capture.countId(4304), 1);
    EXPECT_EQ(capture.countId(4298), 1);
    EXPECT_EQ(storedList(), listBefore);
    EXPECT_EQ(storedSecrets(), secretsBefore) << "the secret stored first is taken back";
    EXPECT_EQ(served(QStringLiteral("a")), std::make_pair(files.a.cert, files.a.key));
}

TEST_F(CertBlocksIT, WithoutTheSharedKeyNothingIsStored)
{
    ASSERT_NO_FATAL_FAILURE(start(4));
    // Deleted only after start(), by which time the store has put the key in place. Without it no
    // secret can be encrypted, so the block must give up before it writes anything.
    ASSERT_TRUE(store->deleteSecret(tesk::rest::SHARED_KEY_SECRET));
    const Outcome outcome = setCerts(QVariantList{entry("a", files.aCert, files.aKey)});
    EXPECT_FALSE(outcome.stored);
    EXPECT_EQ(outcome.code, QVariant(500));
    EXPECT_TRUE(storedList().isEmpty());
    EXPECT_TRUE(storedSecrets().isEmpty());
}

TEST_F(CertBlocksIT, FileModesKeepTheValidatedPathsAndWriteNoSecret)
{
    ASSERT_NO_FATAL_FAILURE(start(1));
    // Kept in a variable because mode 1 must store the list exactly as sent: same paths, no
    // secret_key, no emptied fields.
    const QVariantList request{entry("a", files.aCert, files.aKey), entry("b", files.bCert, files.bKey)};
    ASSERT_TRUE(setCerts(request).stored);
    EXPECT_EQ(storedList(), request);
    EXPECT_TRUE(storedSecrets().isEmpty());
    EXPECT_EQ(served(QStringLiteral("a")), std::make_pair(files.a.cert, files.a.key));

    // The stored list is accepted again, and a changed file is what the manager then loads.
    coretest::writeTestFile(files.folder.path(), QStringLiteral("b.crt"), files.a.cert);
    // The list sent equals the stored one; only the content of b.crt has changed. The manager must
    // load the files anew all the same, and not rely on a difference between the lists.
    ASSERT_TRUE(setCerts(storedList()).stored);
    EXPECT_EQ(storedList(), request);
    EXPECT_EQ(served(QStringLiteral("b")).first, files.a.cert);
    EXPECT_TRUE(storedSecrets().isEmpty());
}

TEST_F(CertBlocksIT, RunsAtTheSameTimeLeaveExactlyTheSecretsTheListNames)
{
    ASSERT_NO_FATAL_FAILURE(start(4));
    const QVariantList request{entry("a", files.aCert, files.aKey), entry("b", files.bCert, files.bKey)};
    ASSERT_TRUE(setCerts(request).stored);
    std::atomic<int> failures{0};
    // Two threads do 4 runs each. Runs 0 and 2 re-send what they read and may fail without being
    // counted; runs 1 and 3 send file paths, which need no earlier secret and so must succeed. The
    // counter is atomic as both threads raise it.
    const auto runs = [&] {
        for (int i = 0; i < 4; ++i) {
            // Half the runs re-send the list they read, whose secrets another run
            // may delete first: such a stale list is refused and changes nothing.
            if (i % 2 == 0)
                setCerts(storedList());
            else if (!setCerts(request).stored)
                ++failures;
        }
    };
    std::thread first(runs);
    std::thread second(runs);
    first.join();
    second.join();
    EXPECT_EQ(failures.load(), 0);

    QSet<QString> named;
    for (const QVariant& stored : storedList())
        named.insert(stored.toMap().value("secret_key").toString());
    const QStringList secrets = storedSecrets().keys();
    // Equal sets cover both directions: a secret that no entry names, and an entry whose secret
    // was deleted by the other thread.
    EXPECT_EQ(named, QSet<QString>(secrets.cbegin(), secrets.cend()));
    // Which run came last is open, but each of them carries the content of a's files, so the
    // served pair is the same.
    EXPECT_EQ(served(QStringLiteral("a")), std::make_pair(files.a.cert, files.a.key));
}

TEST_F(CertBlocksIT, GetCertHandsOnTheListWithoutTopLevelCertificateKeys)
{
    ASSERT_NO_FATAL_FAILURE(start(1));
    const auto getCert = [&] {
        tesk::workflow::WorkflowContext context;
        context.m_services = &services;
        EXPECT_TRUE(coretest::startBlock(QStringLiteral("GetCert"), {{"output", "list"}}, context));
        return context.m_variables.value(QStringLiteral("list"));
    };
    EXPECT_EQ(getCert(), QVariant(QVariantMap{{"certs", QVariantList()}}));

    // No secret of this name is stored: GetCert is expected to hand the entry on as it is, without
    // opening it.
    const QVariantMap shared{
        {"name", "s"}, {"cert", ""}, {"key", ""}, {"secret_key", "0123456789abcdef0123456789abcdef"}};
    QString error;
    // Written straight into the store to get a certificate and key beside the list. These outer
    // two have to vanish from the output, while the entry's own cert, key and secret_key stay.
    ASSERT_TRUE(store->setConfiguration(CERTS_PATH,
                                        {{"certs", QVariantList{shared}}, {"cert", "/top.crt"}, {"key", "/top.key"}},
                                        QString(), error))
        << error.toStdString();
    EXPECT_EQ(getCert(), QVariant(QVariantMap{{"certs", QVariantList{shared}}}));
}

TEST_F(CertBlocksIT, GetCertInfoTakesErrorForAnIndexOutsideTheList)
{
    ASSERT_NO_FATAL_FAILURE(start(1));
    ASSERT_TRUE(setCerts(files.both()).stored);
    // Two entries allow the indexes 0 and 1, so -1 and 2 lie just outside on both sides. The index
    // may also come as text: "2" is refused, while "1" below finds "b".
    for (const QVariant& index : {QVariant(-1), QVariant(2), QVariant(QStringLiteral("2"))}) {
        SCOPED_TRACE(index.toString().toStdString());
        EXPECT_FALSE(describe(index).isValid());
    }
    EXPECT_EQ(describe(QStringLiteral("1")).toMap().value("name"), QVariant("b"));
}

TEST_F(CertBlocksIT, GetCertInfoDescribesTheCertificateOfEitherKindOfEntry)
{
    // Two OU values test the joining to "OU=Ops,Web", and the emailAddress must not show up in the
    // summary. The serial 123456 is 0x01E240, which is expected as "01:e2:40".
    const coretest::PemPair full = coretest::selfSignedPem(
        {{"C", "US"}, {"ST", "California"}, {"L", "San Jose"}, {"O", "Example"}, {"OU", "Ops"}, {"OU", "Web"},
         {"CN", "server01"}, {"emailAddress", "ops@example.org"}},
        123456);
    const QString fullCert = coretest::writeTestFile(files.folder.path(), QStringLiteral("full.crt"), full.cert);
    const QString fullKey = coretest::writeTestFile(files.folder.path(), QStringLiteral("full.key"), full.key);
    const QString summary = QStringLiteral("C=US, ST=California, L=San Jose, O=Example, OU=Ops,Web, CN=server01");
    const QSslCertificate parsed(full.cert, QSsl::Pem);
    const QString fingerprint =
        QString::fromLatin1(QCryptographicHash::hash(parsed.toDer(), QCryptographicHash::Sha1).toHex(':'));
    // SHA-1 gives 20 bytes: 40 hex digits and 19 colons make 59.
    ASSERT_EQ(fingerprint.size(), 59);

    for (const int mode : {1, 4}) {
        SCOPED_TRACE(mode);
        ASSERT_NO_FATAL_FAILURE(start(mode));
        const QVariantList list{entry("full", fullCert, fullKey), entry("a", files.aCert, files.aKey)};
        ASSERT_TRUE(setCerts(list).stored);
        const bool shared = mode == 4;
        // The dates are multiplied by 1000, from seconds to milliseconds. In mode 4 both paths are
        // empty, and since the whole map is compared, secret_key must not be handed out.
        const QVariantMap expected{
            {"name", "full"},
            {"cert", shared ? QString() : fullCert},
            {"key", shared ? QString() : fullKey},
            {"version", QByteArray("3")},
            {"serial_number", QByteArray("01:e2:40")},
            {"effective_date", qint64(coretest::NOT_BEFORE) * 1000},
            {"expiry_date", qint64(coretest::NOT_AFTER) * 1000},
            {"fingerprint", fingerprint},
            {"issuers", summary},
            {"subject", summary},
        };
        EXPECT_EQ(describe(0), QVariant(expected));
        // "alpha" has a CN and nothing else, so absent parts must be left out of the summary
        // rather than shown empty.
        const QVariantMap onlyName = describe(1).toMap();
        EXPECT_EQ(onlyName.value("subject"), QVariant(QStringLiteral("CN=alpha")));
        EXPECT_EQ(onlyName.value("issuers"), QVariant(QStringLiteral("CN=alpha")));
    }
}

TEST_F(CertBlocksIT, GetCertInfoNamesTheIssuerApartFromTheSubject)
{
    ASSERT_NO_FATAL_FAILURE(start(1));
    // Self-signed certificates have equal issuer and subject, so they cannot show whether the two
    // are exchanged. A server certificate signed by a test CA can.
    const testsupport::TestPki pki = testsupport::makeTestPki();
    const QString folder = files.folder.path();
    const QString cert = coretest::writeTestFile(folder, QStringLiteral("server.crt"), pki.server.certificate.toPem());
    const QString key = coretest::writeTestFile(folder, QStringLiteral("server.key"), pki.server.key.toPem());
    ASSERT_TRUE(setCerts(QVariantList{entry("server", cert, key)}).stored);
    const QVariantMap info = describe(0).toMap();
    EXPECT_EQ(info.value("issuers"), QVariant(QStringLiteral("O=Quillon Tests, CN=Quillon Test CA")));
    EXPECT_EQ(info.value("subject"), QVariant(QStringLiteral("O=Quillon Tests, CN=127.0.0.1")));
}

TEST_F(CertBlocksIT, GetCertInfoFindsNothingWhereTheEntryDoesNotFitTheMode)
{
    ASSERT_NO_FATAL_FAILURE(start(4));
    // The entry stays in the database across the next start(), so that mode 1 meets an entry with
    // an empty path.
    ASSERT_TRUE(setCerts(QVariantList{entry("a", files.aCert, files.aKey)}).stored);
    // An entry written for the shared modes read where files count: its "cert" is empty.
    ASSERT_NO_FATAL_FAILURE(start(1));
    EXPECT_FALSE(describe(0).isValid());
    // A file entry read where secrets count: there is no secret.
    QString error;
    ASSERT_TRUE(store->setConfiguration(CERTS_PATH, {{"certs", QVariantList{entry("f", files.aCert, files.aKey)}}},
                                        QString(), error));
    ASSERT_NO_FATAL_FAILURE(start(4));
    // The entry has no secret_key, so mode 4 finds nothing even though both of its files exist and
    // can be read.
    EXPECT_FALSE(describe(0).isValid());
}

} // namespace

} // namespace certblocks_it
