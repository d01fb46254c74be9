// The webhook signing keys on the real database module and the test cluster:
// what is stored, how another instance and a restart see it, the signature
// a receiver checks, and the failures the manager reports.

#include "rest/asymmetrickeymanager.h"

#include "common/extension/extensionmanager.h"
#include "common/foundation/logtestsupport.h"
#include "common/sign/opensslholders.h"
#include "rest/dataencrypter.h"
#include "support/dbpgmodule.h"
#include "support/pgcluster.h"
#include "support/qtprinters.h"
#include "support/testsignatures.h"
#include "support/thrown.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QDateTime>
#include <QtCore/QDeadlineTimer>
#include <QtCore/QThread>

#include <openssl/core_names.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

namespace asymmetrickeymanager_it {

namespace {

using tesk::Extension::ExtensionManager;
using tesk::rest::AsymmetricKeyManager;

// 24 key bytes as the shared secret holds them.
const QByteArray SHARED_KEY = QByteArrayLiteral("0123456789abcdefghijklmn");

// Waits, up to a bound a loaded sanitizer run keeps within, until the
// condition holds; whether it did.
bool eventually(const std::function<bool()>& condition)
{
    // The condition is tested before the deadline is looked at, so one that already holds costs no
    // wait and even an expired deadline follows at least one test. The bound is 30000 ms, polled
    // about every 5 ms.
    QDeadlineTimer deadline(30000);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QThread::yieldCurrentThread();
        QThread::msleep(5);
    }
    return true;
}

// Gives an empty holder when the text does not parse, so callers test the result before using it.
// The BIO reads straight from the bytes of pem without copying them, so pem has to outlive it,
// which it does within this call.
tesk::openssl::EvpPkeyHolder keyOfPem(const QByteArray& pem, bool isPrivate)
{
    tesk::openssl::BioHolder bio(BIO_new_mem_buf(pem.constData(), int(pem.size())));
    return tesk::openssl::EvpPkeyHolder(isPrivate ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr)
                                                  : PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
}

// A PEM private key of an RSA key too small to carry the digest with its padding.
QByteArray tinyPrivatePem()
{
    // A 512-bit modulus makes a block of 64 bytes, and a SHA-256 digest written in hex is already
    // 64 characters, so no byte is left for padding. The key itself parses well, which lets a test
    // get past reading it and fail at the encryption.
    EVP_PKEY* generated = nullptr;
    tesk::openssl::EvpPkeyCtxHolder context(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    if (!context || EVP_PKEY_keygen_init(context.get()) != 1
        || EVP_PKEY_CTX_set_rsa_keygen_bits(context.get(), 512) != 1 || EVP_PKEY_keygen(context.get(), &generated) != 1)
        return {};
    // From here the holder owns the generated key. Before the generation succeeds the pointer is
    // still null, so the early return above has nothing to release.
    const tesk::openssl::EvpPkeyHolder key(generated);
    tesk::openssl::BioHolder bio(BIO_new(BIO_s_mem()));
    if (PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return {};
    // The pointer BIO_get_mem_data gives leads into the BIO's own buffer. The QByteArray made from
    // pointer and size copies the bytes, so the result stays valid once the holder frees the BIO
    // on return.
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return QByteArray(data, int(size));
}

// A key manager on the module, as another core instance of the same
// database keeps one; destroyed before the module goes, so no event reaches
// a gone manager.
struct Manager
{
    // An exception from init() is kept as text instead of leaving the constructor. A test can so
    // build a manager that is expected to fail and compare the message, while one that needs a
    // working manager checks for "no exception" first.
    explicit Manager(ExtensionManager* module)
        : keys(std::make_unique<AsymmetricKeyManager>())
    {
        thrown = testsupport::thrownMessage([&] { keys->init(module); });
    }

    std::unique_ptr<AsymmetricKeyManager> keys;
    // What init() threw, or "no exception".
    QString thrown;
};

// The database is set up once for the suite, while the module, the first manager and the cipher
// are new for each test. Rows would otherwise carry over from one test to the next, so SetUp()
// empties the key table and stores the shared secret again.
class AsymmetricKeyManagerIT : public testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        s_setup = testsupport::dbpgSetup(QStringLiteral("asymkeys_it"), QStringLiteral("keys-one"));
    }

    void SetUp() override
    {
        // A fatal failure here ends SetUp() and googletest skips the test body, but TearDown()
        // still runs. That is why TearDown() has to cope with a module that was never made.
        ASSERT_FALSE(s_setup.isEmpty()) << "no test cluster: run the tests through scripts/test";
        module = std::make_unique<ExtensionManager>(QList<QString>{QStringLiteral("dbpg")},
                                                    QStringLiteral(QUILLON_MODULE_DIR));
        module->init({{QStringLiteral("dbpg"), s_setup}});
        // The module has made the tables by now; every test starts without pairs.
        sql(QStringLiteral("TRUNCATE setup.asymmetric_key RESTART IDENTITY"));
        // The secret has to be in place before the manager is made, because init() refuses to
        // start without it. The fixture's own cipher gets the same raw bytes, so it can read what
        // a manager stored and write rows a manager can read.
        storeSecret(QString::fromLatin1(SHARED_KEY.toBase64()));
        first = std::make_unique<Manager>(module.get());
        ASSERT_EQ(first->thrown, QStringLiteral("no exception"));
        keys = first->keys.get();
        cipher.init(SHARED_KEY);
    }

    void TearDown() override
    {
        // Further managers made by a test are locals of its body and already gone here, so the
        // first manager is the last one to let go of the module before deinit().
        first.reset();
        if (module)
            module->deinit();
        module.reset();
    }

    static QString sql(const QString& statement) { return testsupport::runSql(s_setup, statement); }

    // Works whether the row exists or not: an earlier test may have left it, changed it or deleted
    // it. The text goes into the statement unescaped, so it must hold no single quote; Base64 has
    // none.
    static void storeSecret(const QString& text)
    {
        sql(QStringLiteral("INSERT INTO setup.shared_secret (name, secret) VALUES ('setup_info_key', '%1') "
                           "ON CONFLICT (name) DO UPDATE SET secret = EXCLUDED.secret")
                .arg(text));
    }

    // The stored column of the pair, as the database holds it.
    static QString stored(const char* column, quint64 id)
    {
        return sql(QStringLiteral("SELECT %1 FROM setup.asymmetric_key WHERE id = %2")
                       .arg(QString::fromLatin1(column))
                       .arg(id));
    }

    // Undoes the two steps of storing in reverse order: first the Base64 text becomes bytes again,
    // then the cipher turns them into the PEM text.
    QByteArray decrypted(const QString& storedText) const
    {
        return cipher.decryptToBytes(QByteArray::fromBase64(storedText.toLatin1()));
    }

    // A record without an "id" yields 0, since a missing value converts to 0. No exception marks
    // the failure, so a test that depends on the pair compares the id with 0.
    quint64 generate(const QString& name) const
    {
        return keys->generateAsymmetricKey(name).value(QStringLiteral("id")).toULongLong();
    }

    static inline QVariantMap s_setup;
    std::unique_ptr<ExtensionManager> module;
    std::unique_ptr<Manager> first;
    // Borrowed from first and not owned. It dangles as soon as first is reset or replaced, so a
    // test that restarts the manager has to go through first->keys afterwards.
    AsymmetricKeyManager* keys = nullptr;
    tesk::rest::DataEncrypter cipher;
};

TEST_F(AsymmetricKeyManagerIT, AGeneratedPairIsStoredEncryptedAndIsA2048BitRsaKeyWithExponent65537)
{
    // Capturing starts before the generation, so the lines logged while the pair is made and
    // stored are among those searched for the private key further down.
    testsupport::LogCapture capture;
    // This reading and the one taken after the call bracket "created_at", which shows that the
    // manager records milliseconds since the epoch, and the stored column is then compared with
    // the same number.
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    const QVariantMap record = keys->generateAsymmetricKey(QStringLiteral("k1"));
    const quint64 id = record.value(QStringLiteral("id")).toULongLong();
    ASSERT_GT(id, 0u);
    EXPECT_EQ(record.value(QStringLiteral("name")), QVariant(QStringLiteral("k1")));
    EXPECT_EQ(record.value(QStringLiteral("in_usage")), QVariant(false));
    // Compared with a variant holding an empty list, not with an empty variant, so the test fails
    // if the entry is missing from the record.
    EXPECT_EQ(record.value(QStringLiteral("used_by_rule")), QVariant(QVariantList()));
    const quint64 createdAt = record.value(QStringLiteral("created_at")).toULongLong();
    EXPECT_GE(createdAt, quint64(before));
    EXPECT_LE(createdAt, quint64(QDateTime::currentMSecsSinceEpoch()));
    EXPECT_EQ(stored("created_at", id), QString::number(createdAt));
    // Visible at once: the generation waited for its event.
    EXPECT_EQ(keys->getAsymmetricKeyNames(), QStringList{QStringLiteral("k1")});

    const QString storedPrivate = stored("private_key", id);
    const QString storedPublic = stored("public_key", id);
    // Base64 text holds no dashes, so a run of five would mean that the PEM armour reached the
    // column unencrypted.
    EXPECT_FALSE(storedPrivate.contains(QLatin1String("-----")));
    EXPECT_FALSE(storedPublic.contains(QLatin1String("-----")));
    const QByteArray privatePem = decrypted(storedPrivate);
    const QByteArray publicPem = decrypted(storedPublic);
    EXPECT_TRUE(publicPem.startsWith("-----BEGIN PUBLIC KEY-----\n")) << publicPem.constData();
    const tesk::openssl::EvpPkeyHolder privateKey = keyOfPem(privatePem, true);
    const tesk::openssl::EvpPkeyHolder publicKey = keyOfPem(publicPem, false);
    ASSERT_TRUE(privateKey && publicKey);
    EXPECT_EQ(EVP_PKEY_get_base_id(privateKey.get()), EVP_PKEY_RSA);
    EXPECT_EQ(EVP_PKEY_get_bits(privateKey.get()), 2048);
    // The pointer must start as null: OpenSSL then allocates the number itself and leaves the
    // caller to free it, which the holder below does.
    BIGNUM* exponent = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(privateKey.get(), OSSL_PKEY_PARAM_RSA_E, &exponent), 1);
    const tesk::openssl::BignumHolder heldExponent(exponent);
    EXPECT_EQ(BN_get_word(exponent), 65537u);
    // EVP_PKEY_eq gives 1 for a match, 0 for different keys and a negative value when they cannot
    // be compared, so testing for anything but zero would let an error pass.
    EXPECT_EQ(EVP_PKEY_eq(privateKey.get(), publicKey.get()), 1);
    EXPECT_EQ(keys->getPublicKey(id), QString::fromLatin1(publicPem));

    // The private key shows nowhere else.
    EXPECT_EQ(testsupport::linesGivingAway(capture.sync(), {QStringLiteral("PRIVATE KEY"), storedPrivate}),
              QList<QString>());
    for (const QVariant& value : record)
        EXPECT_FALSE(value.toString().contains(QLatin1String("PRIVATE")));
}

TEST_F(AsymmetricKeyManagerIT, AnotherInstanceFollowsThePairsByEventsAndARestartLoadsThem)
{
    // This pair exists before the second manager does, so the second can know it only by loading
    // it in init(). The pair "added" comes later and has to reach it by an event, so both ways are
    // covered.
    const quint64 kept = generate(QStringLiteral("kept"));
    Manager second(module.get());
    ASSERT_EQ(second.thrown, QStringLiteral("no exception"));
    EXPECT_EQ(second.keys->getAsymmetricKeyNames(), QStringList{QStringLiteral("kept")});

    const quint64 added = generate(QStringLiteral("added"));
    // The generating manager waited for its own event, but nothing makes that call wait for the
    // second manager, so its view has to be polled.
    ASSERT_TRUE(eventually([&] { return !second.keys->getAsymmetricKeyById(added).isEmpty(); }));
    EXPECT_EQ(second.keys->getAsymmetricKeyById(added), keys->getAsymmetricKeyById(added));
    // The other manager's cipher, keyed from the shared secret, reads the
    // same key: its signature checks against the public key this one stored.
    QString signature;
    QString error;
    ASSERT_EQ(second.keys->calculateDigitalSignature("body", added, signature, error), 0) << error.toStdString();
    EXPECT_EQ(testsupport::rsaRecovered(keys->getPublicKey(added).toLatin1(), signature),
              QCryptographicHash::hash("body", QCryptographicHash::Sha256).toHex());

    QString deletion;
    // The deletion goes the other way, from the second manager to the first. The one that deletes
    // no longer shows the pair when the call returns, while the other may lag behind and is
    // polled.
    ASSERT_TRUE(second.keys->deleteAsymmetricKey(kept, deletion)) << deletion.toStdString();
    EXPECT_TRUE(deletion.isEmpty());
    EXPECT_TRUE(second.keys->getAsymmetricKeyById(kept).isEmpty());
    ASSERT_TRUE(eventually([&] { return keys->getAsymmetricKeyById(kept).isEmpty(); }));

    // A restart reads what is stored.
    first.reset();
    // The module keeps running, so only the manager is restarted. The fixture's keys pointer still
    // leads to the destroyed one, hence first->keys in the checks below.
    first = std::make_unique<Manager>(module.get());
    ASSERT_EQ(first->thrown, QStringLiteral("no exception"));
    EXPECT_EQ(first->keys->getAsymmetricKeyNames(), QStringList{QStringLiteral("added")});
    EXPECT_EQ(first->keys->getPublicKey(added), second.keys->getPublicKey(added));
}

// Events sent while the event connection was away are lost: the pairs are
// read afresh once it dropped.
TEST_F(AsymmetricKeyManagerIT, AfterTheEventConnectionDroppedThePairsAreReadAfresh)
{
    const quint64 kept = generate(QStringLiteral("kept"));
    {
        const testsupport::ScopedSql silent(
            s_setup, QStringLiteral("ALTER TABLE setup.asymmetric_key DISABLE TRIGGER asymmetric_key_inserted"),
            QStringLiteral("ALTER TABLE setup.asymmetric_key ENABLE TRIGGER asymmetric_key_inserted"));
        // The encrypted columns are copied from the existing pair, so the new row is readable
        // under the same shared secret. With the insert trigger disabled the row arrives without
        // an event, just like one whose event was lost.
        sql(QStringLiteral("INSERT INTO setup.asymmetric_key (name, private_key, public_key, created_at) "
                           "SELECT 'unheard', private_key, public_key, 2 FROM setup.asymmetric_key WHERE id = %1")
                .arg(kept));
    }
    // Shows that the row really went unnoticed; otherwise the two names found after the
    // reconnection would prove nothing.
    EXPECT_EQ(keys->getAsymmetricKeyNames(), QStringList{QStringLiteral("kept")});
    // The filter on database and application name ends the event connection alone, so the module's
    // ordinary connections and other databases of the cluster keep working.
    sql(QStringLiteral("SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                       "WHERE datname = current_database() AND application_name = 'quillon-dbpg-events'"));
    EXPECT_TRUE(eventually([&] { return keys->getAsymmetricKeyNames().size() == 2; }));
    EXPECT_EQ(keys->getAsymmetricKeyNames(), (QStringList{"kept", "unheard"}));
}

TEST_F(AsymmetricKeyManagerIT, ListingsComeInIdOrderAndTheSchemaSelectorStartsWithNone)
{
    const QVariantMap none = keys->generateAsymKeysForCoreSchema();
    EXPECT_EQ(none, (QVariantMap{{"labels", QVariantList{"None"}}, {"values", QVariantList{0}}}));
    // The entry for "None" is a plain int 0 while real ids are unsigned 64-bit values. The types
    // are checked separately because comparing variants may convert numbers and hide a difference.
    EXPECT_EQ(none.value(QStringLiteral("values")).toList().value(0).typeId(), QMetaType::Int);
    EXPECT_EQ(keys->getAllAsymmetricKeys({}), QVariantList());

    // The names are created against their alphabetical order, so a listing sorted by name would
    // give "a", "b" and fail, while id order gives "b", "a".
    const quint64 b = generate(QStringLiteral("b"));
    const quint64 a = generate(QStringLiteral("a"));
    ASSERT_LT(b, a);
    const QVariantMap two = keys->generateAsymKeysForCoreSchema();
    EXPECT_EQ(two.value(QStringLiteral("labels")), QVariant(QVariantList{"None", "b", "a"}));
    const QVariantList values = two.value(QStringLiteral("values")).toList();
    ASSERT_EQ(values.size(), 3);
    EXPECT_EQ(values.at(1), QVariant::fromValue<quint64>(b));
    EXPECT_EQ(values.at(2), QVariant::fromValue<quint64>(a));
    EXPECT_EQ(values.at(2).typeId(), QMetaType::ULongLong);
    EXPECT_EQ(keys->getAsymmetricKeyNames(), (QStringList{"b", "a"}));

    // The list marks pairs as in use and does not filter: both pairs come back, a with true and b
    // with false, and the unknown id 999 adds no entry.
    const QVariantList all = keys->getAllAsymmetricKeys({a, 999});
    ASSERT_EQ(all.size(), 2);
    EXPECT_EQ(all.at(0).toMap().value(QStringLiteral("id")), QVariant::fromValue<quint64>(b));
    EXPECT_EQ(all.at(0).toMap().value(QStringLiteral("in_usage")), QVariant(false));
    EXPECT_EQ(all.at(1).toMap().value(QStringLiteral("in_usage")), QVariant(true));
    // A QVariantMap keeps its keys sorted, so this compares the exact set of fields whatever order
    // they were inserted in. "in_usage" belongs to the listing and is absent from a lookup by id.
    EXPECT_EQ(all.at(1).toMap().keys(), (QStringList{"created_at", "id", "in_usage", "name"}));
    EXPECT_EQ(keys->getAsymmetricKeyById(a).keys(), (QStringList{"created_at", "id", "name"}));
    EXPECT_TRUE(keys->getAsymmetricKeyById(a + 1).isEmpty());
}

TEST_F(AsymmetricKeyManagerIT, TheSignatureIsThePrivateKeyEncryptionOfTheHexDigestAndFailuresSayWhy)
{
    const quint64 id = generate(QStringLiteral("signer"));
    const QByteArray data = QByteArrayLiteral("{\"data_id\":\"0123456789abcdef\",\"verdict\":\"No Threat Detected\"}");
    const QByteArray digest = QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex();
    QString signature;
    QString error;
    ASSERT_EQ(keys->calculateDigitalSignature(data, id, signature, error), 0) << error.toStdString();
    EXPECT_TRUE(error.isEmpty());
    // An RSA result is as long as the modulus: 2048 bits make 256 bytes. What the public key
    // recovers from it is the 64 hex characters themselves, not the 32 raw digest bytes.
    EXPECT_EQ(QByteArray::fromBase64(signature.toLatin1()).size(), 256);
    EXPECT_EQ(testsupport::rsaRecovered(keys->getPublicKey(id).toLatin1(), signature), digest);
    EXPECT_EQ(digest, digest.toLower());

    // Rows written as another writer would: a private key that is no key,
    // and one too small for the digest.
    const QString publicKey = stored("public_key", id);
    // The private text is encrypted with the right key, so a manager can decrypt it and fails at
    // the step meant to fail. Waiting for the event matters too: before it arrives, signing would
    // report a missing key instead.
    const auto insert = [&](const char* name, const QByteArray& privatePem) {
        const quint64 row =
            sql(QStringLiteral("INSERT INTO setup.asymmetric_key (name, private_key, public_key, created_at) "
                               "VALUES ('%1', '%2', '%3', 1) RETURNING id")
                    .arg(QString::fromLatin1(name), QString::fromLatin1(cipher.encrypt(privatePem).toBase64()),
                         publicKey))
                .toULongLong();
        EXPECT_TRUE(eventually([&] { return !keys->getAsymmetricKeyById(row).isEmpty(); })) << name;
        return row;
    };
    const quint64 broken = insert("broken", QByteArrayLiteral("not a key"));
    const QByteArray tinyPem = tinyPrivatePem();
    ASSERT_FALSE(tinyPem.isEmpty());
    const quint64 tiny = insert("tiny", tinyPem);

    // The rows go one step further each time: no such pair, a pair whose text is no key, a key
    // that parses but cannot hold the digest. With ids counted from 1, signer, broken and tiny are
    // 1, 2 and 3, so id + 100 is 101 and unused.
    const struct
    {
        quint64 id;
        int code;
        const char* text;
    } failures[] = {
        {id + 100, -1, "Encryption key not found."},
        {0, -1, "Encryption key not found."},
        {broken, -2, "Failed to read private key."},
        {tiny, -3, "Failed to encrypt data."},
    };
    testsupport::LogCapture capture;
    for (const auto& failure : failures) {
        // Both strings are new for each row, so a text left by the previous failure cannot satisfy
        // the check.
        QString unsigned_;
        QString text;
        EXPECT_EQ(keys->calculateDigitalSignature(data, failure.id, unsigned_, text), failure.code) << failure.text;
        EXPECT_EQ(text, QString::fromLatin1(failure.text));
        EXPECT_TRUE(unsigned_.isEmpty());
    }
    // Only the failed encryption is logged.
    const QList<QString> lines = capture.sync();
    const QList<QString> failed = testsupport::linesOf(lines, 4527);
    ASSERT_EQ(failed.size(), 1) << lines.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(failed.first().contains(QLatin1String("(core.workflow) Can't encrypt with asymmetric key")))
        << failed.first().toStdString();
}

TEST_F(AsymmetricKeyManagerIT, ARefusedDeletionIsAnInternalErrorThatLeavesThePair)
{
    const quint64 id = generate(QStringLiteral("held"));
    QString error;
    // The next id has not been given out, so this is the missing-pair answer, which differs from
    // the answer for a deletion the database refuses.
    EXPECT_FALSE(keys->deleteAsymmetricKey(id + 1, error));
    EXPECT_EQ(error, QStringLiteral("ASYMMETRIC_KEY_NOT_FOUND"));

    testsupport::LogCapture capture;
    {
        // The exception raised before the delete aborts the statement. The block confines the
        // trigger, so the same pair can be deleted normally at the end of the test.
        const testsupport::ScopedSql refusing(
            s_setup,
            QStringLiteral("CREATE FUNCTION setup.refuse_key_deletion() RETURNS trigger LANGUAGE plpgsql AS "
                           "$$ BEGIN RAISE EXCEPTION 'deletion refused'; END; $$;"
                           "CREATE TRIGGER refuse_key_deletion BEFORE DELETE ON setup.asymmetric_key "
                           "FOR EACH ROW EXECUTE FUNCTION setup.refuse_key_deletion()"),
            QStringLiteral("DROP TRIGGER refuse_key_deletion ON setup.asymmetric_key;"
                           "DROP FUNCTION setup.refuse_key_deletion()"));
        error.clear();
        EXPECT_FALSE(keys->deleteAsymmetricKey(id, error));
        EXPECT_EQ(error, QStringLiteral("INTERNAL_SERVER_ERROR"));
    }
    const QList<QString> lines = capture.sync();
    const QList<QString> failed = testsupport::linesOf(lines, 0, QStringLiteral("Delete webhook certificate by id failed"));
    ASSERT_EQ(failed.size(), 1) << lines.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(failed.first().contains(QLatin1String("ERROR"))) << failed.first().toStdString();
    EXPECT_TRUE(failed.first().contains(QLatin1String("(common.db) Delete webhook certificate by id failed")));
    EXPECT_TRUE(failed.first().contains(QLatin1String("deletion refused")));
    // The pair has to survive in both places, the table and the manager's own view; dropping it
    // from memory before the database agreed would pass the first check and fail the second.
    EXPECT_EQ(stored("name", id), QStringLiteral("held"));
    EXPECT_FALSE(keys->getAsymmetricKeyById(id).isEmpty());

    // A successful deletion must leave the caller's text alone. Starting from an empty string
    // would not tell that apart from clearing it.
    error = QStringLiteral("untouched");
    EXPECT_TRUE(keys->deleteAsymmetricKey(id, error));
    EXPECT_EQ(error, QStringLiteral("untouched"));
    EXPECT_TRUE(keys->getAsymmetricKeyById(id).isEmpty());
    EXPECT_EQ(keys->getPublicKey(id), QString());
}

TEST_F(AsymmetricKeyManagerIT, WithoutTheSharedKeyTheManagerDoesNotStart)
{
    // A null secret stands for deleting the stored row, any other value for storing it. The two
    // cases give different messages, so a missing secret can be told from an unusable one.
    const struct
    {
        const char* name;
        const char* secret;
        const char* thrown;
    } rows[] = {
        {"no secret", nullptr, "Cannot key the webhook signing keys: shared secret \"setup_info_key\" is not stored"},
        {"too short", "c2hvcnQ=", "Stored secret 'setup_info_key' is not a key"},
    };
    for (const auto& row : rows) {
        if (row.secret)
            storeSecret(QString::fromLatin1(row.secret));
        else
            sql(QStringLiteral("DELETE FROM setup.shared_secret WHERE name = 'setup_info_key'"));
        // Built after the secret was changed, so its init() meets the new state; the fixture's
        // first manager was already initialised in SetUp().
        const Manager other(module.get());
        EXPECT_EQ(other.thrown, QString::fromLatin1(row.thrown)) << row.name;
    }
}

// Readers on several threads while the event thread changes the pairs: a
// run under ThreadSanitizer shows the lock covers both.
TEST_F(AsymmetricKeyManagerIT, ReadersRunWhileEventsChangeThePairs)
{
    // This pair stays for the whole test, so a reader always has a key to sign with while the
    // others come and go.
    const quint64 signer = generate(QStringLiteral("signer"));
    std::atomic<bool> done{false};
    std::atomic<int> signatures{0};
    // The readers check nothing themselves and merely count successful signatures; the main thread
    // judges the count.
    auto reader = [&] {
        while (!done.load()) {
            keys->getAsymmetricKeyNames();
            keys->getAllAsymmetricKeys({signer});
            keys->generateAsymKeysForCoreSchema();
            QString signature;
            QString error;
            if (keys->calculateDigitalSignature("data", signer, signature, error) == 0)
                ++signatures;
        }
    };
    std::thread one(reader);
    std::thread two(reader);
    for (int i = 0; i < 3; ++i) {
        const quint64 id = generate(QStringLiteral("churn %1").arg(i));
        // These checks must not end the test early: returning while the threads are still joinable
        // would make their destructors terminate the whole program.
        EXPECT_GT(id, 0u);
        QString error;
        EXPECT_TRUE(keys->deleteAsymmetricKey(id, error)) << error.toStdString();
    }
    // The three rounds may be over before a reader has signed once, so the readers keep running
    // until one signature succeeded. The flag is set after that and before the joins, which would
    // otherwise wait forever.
    EXPECT_TRUE(eventually([&] { return signatures.load() > 0; }));
    done = true;
    one.join();
    two.join();
    EXPECT_EQ(keys->getAsymmetricKeyNames(), QStringList{QStringLiteral("signer")});
}

} // namespace

} // namespace asymmetrickeymanager_it
