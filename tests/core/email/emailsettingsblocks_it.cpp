// The e-mail settings blocks on the core's own configuration store (its
// default and validator of "/admin/config/email") on the test cluster, the
// key file in a data directory of the test's own.

#include "core/coreblockrun.h"
#include "core/config/coreconfigcallers.h"

#include "common/foundation/logtestsupport.h"
#include "core/config/coreconfigpaths.h"
#include "core/email/emailblocks.h"
#include "rest/dataencrypter.h"
#include "support/dbpgmodule.h"
#include "support/pgcluster.h"
#include "support/qtprinters.h"

#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QRegularExpression>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

namespace emailsettingsblocks_it {

using tesk::core::EMAIL_CONFIG_PATH;

namespace {

// The input of a save that passes validation. An invalid QVariant as password leaves the key out
// altogether, which differs from passing an empty text. "isverified" is left out too, so a test
// that needs the flag adds it.
QVariantMap goodSettings(const QVariant& password = QStringLiteral("s3cret"))
{
    QVariantMap settings{{"server", "mail.quillon.test"}, {"port", 587},        {"username", "mailer"},
                         {"authmethod", 1},               {"connectiontype", 2}, {"email", "core@quillon.test"},
                         {"reset_link_base", "https://quillon.test"}};
    if (password.isValid())
        settings.insert(QStringLiteral("password"), password);
    return settings;
}

// Decrypts apart from the blocks, with a key the test picks, so that a test can tell which key a
// ciphertext belongs to. The key is the raw content of the key file, not the Base64 text kept as
// the secret; the stored password is Base64 and is decoded first.
QString decryptWith(const QByteArray& key, const QString& stored)
{
    tesk::rest::DataEncrypter encrypter;
    encrypter.init(key);
    return encrypter.decrypt(QByteArray::fromBase64(stored.toUtf8()));
}

class EmailSettingsBlocksIT : public testsupport::DbpgSuite<EmailSettingsBlocksIT>
{
public:
    static constexpr const char* database = "emailsettings_it";
    static constexpr const char* instance = "email-settings";
    static constexpr bool requireCluster = true;

protected:
    void SetUp() override
    {
        // A fatal failure in SetUp keeps the test body from running, so the tests can use the
        // store without checks of their own.
        ASSERT_NE(manager, nullptr);
        // The start gives an error text; an empty one means success.
        ASSERT_EQ(core.start(manager, setup, services), QString());
        loader = coretest::dataDirectoryLoader(core.iniFiles, core.dataDirectory.path());
        // The registry gets a plain pointer; the fixture stays the owner through its loader
        // member.
        services.add(loader.get());
        context.m_services = &services;
    }

    // Saves through the SetEmailConfig block. "&input" refers to the variable inserted here, while
    // "error" names the variable that receives the text of a refusal, read back as "refusal".
    bool set(const QVariantMap& input)
    {
        // Cleared before the input goes in, so that an error or refusal of an earlier run cannot
        // pass for one of this run.
        context.m_variables.clear();
        context.insert(QStringLiteral("input"), input);
        return coretest::startBlock(QStringLiteral("SetEmailConfig"),
                                    {{"config", EMAIL_CONFIG_PATH}, {"input", "&input"}, {"user", "LOCAL/admin"},
                                     {"error", "refusal"}},
                                    context);
    }

    // Runs either reader, as both take the same single parameter. The result lands in the variable
    // "email"; clearing first means that a failed read leaves no older result for output() to
    // show.
    bool get(const char* block = "GetEmailConfig")
    {
        context.m_variables.clear();
        return coretest::startBlock(QLatin1String(block), {{"output", "email"}}, context);
    }

    // A missing variable turns into an empty map, so a check that a key is absent proves something
    // only after the read itself was asserted.
    QVariantMap output() const { return context.m_variables.value(QStringLiteral("email")).toMap(); }
    QVariant variable(const char* name) const { return context.m_variables.value(QLatin1String(name)); }
    // Reads the store directly, past the reader blocks, so the password is still the ciphertext
    // here.
    QVariantMap stored() { return core.store().getConfiguration(EMAIL_CONFIG_PATH); }
    QString secret() { return core.store().getSecret(EMAIL_CONFIG_PATH); }
    QString keyFile() const { return tesk::core::EMAIL_KEY_FILE.arg(core.dataDirectory.path()); }
    // The key file's inode and change time: a file written again, even with
    // the same bytes, has another.
    std::string keyFileIdentity() const
    {
        struct stat status {};
        // Gives an empty text when the file cannot be examined. Two missing files would then
        // compare equal, so the caller first asserts that the text is not empty.
        if (::stat(QFile::encodeName(keyFile()).constData(), &status) != 0)
            return {};
        return std::to_string(status.st_ino) + " " + std::to_string(status.st_ctim.tv_sec) + "."
             + std::to_string(status.st_ctim.tv_nsec);
    }
    // A file that cannot be opened looks like an empty one, so comparing two results for
    // inequality needs a check of the size as well.
    QByteArray keyFileBytes() const
    {
        QFile file(keyFile());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // Members are destroyed in reverse order: the context goes before the registry it points to,
    // and the loader before the core whose data directory it was made for.
    tesk::ServiceRegistry services;
    coretest::CoreConfigCallers core;
    std::unique_ptr<tesk::core::CoreConfigLoader> loader;
    tesk::workflow::WorkflowContext context;
};

} // namespace

TEST_F(EmailSettingsBlocksIT, NothingSavedFailsTheReaderAndShowsTheDefaultWithoutPassword)
{
    // In place before the reader runs, so that its log entry is counted.
    testsupport::LogCapture capture;
    EXPECT_FALSE(get());
    EXPECT_EQ(variable("err_code"), QVariant(2000017));
    EXPECT_EQ(variable("err_desc").toString(), QStringLiteral("Email not config"));
    EXPECT_EQ(capture.countId(4333), 1);
    // A failed read leaves the output variable unset, not set to an empty map.
    EXPECT_FALSE(context.m_variables.contains(QStringLiteral("email")));

    ASSERT_TRUE(get("GetEmailConfigWithoutPassword"));
    const QVariantMap expected{{"server", ""}, {"port", 0}, {"username", ""}, {"authmethod", 0}, {"connectiontype", 0}};
    // Compared as JSON, where it makes no difference whether a number was held as int or as
    // qlonglong. A key too many, such as a password, would still fail.
    EXPECT_EQ(QJsonDocument::fromVariant(output()), QJsonDocument::fromVariant(expected));
}

TEST_F(EmailSettingsBlocksIT, AVerifiedSaveStoresTheCiphertextAndReadsThePasswordBack)
{
    const struct
    {
        const char* name;
        QVariant password;
        QString expected;
    } cases[] = {
        {"ASCII", QStringLiteral("s3cret"), QStringLiteral("s3cret")},
        {"non-ASCII", QStringLiteral("p\u00e4ssw\u00f6rd \u2713 \U0001F511"), QStringLiteral("p\u00e4ssw\u00f6rd \u2713 \U0001F511")},
        {"absent", QVariant(), QString()},
    };
    // A key of 24 bytes makes 24 * 8 / 6 = 32 Base64 characters, with no "=" at the end.
    const QRegularExpression base64Key(QStringLiteral("^[A-Za-z0-9+/]{32}$"));
    for (const auto& c : cases) {
        QVariantMap input = goodSettings(c.password);
        // The flag is sent in one case and left out in the others. All of them must read back, so
        // a missing flag counts as verified. The std::string makes this a comparison of text, not
        // of pointers.
        if (c.name == std::string("ASCII"))
            input.insert(QStringLiteral("isverified"), true);
        ASSERT_TRUE(set(input)) << c.name;
        const QVariantMap object = stored();
        EXPECT_FALSE(object.contains(QStringLiteral("isverified"))) << c.name;
        EXPECT_EQ(object.value("reset_link_base").toString(), QStringLiteral("https://quillon.test")) << c.name;
        EXPECT_EQ(object.value("email").toString(), QStringLiteral("core@quillon.test")) << c.name;
        const QString cipher = object.value("password").toString();
        // The ciphertext is as long as the UTF-8 form of the password, with nothing added. The
        // non-ASCII case has 13 UTF-16 units but 19 bytes: 10 for the word, 3 for the check mark,
        // 4 for the key and 2 blanks. The absent password gives 0 on both sides.
        EXPECT_EQ(QByteArray::fromBase64(cipher.toUtf8()).size(), c.expected.toUtf8().size()) << c.name;
        // Without a password both texts are empty, and the inequality would fail for no reason.
        if (!c.expected.isEmpty()) {
            EXPECT_NE(cipher, c.expected) << c.name;
        }
        EXPECT_TRUE(base64Key.match(secret()).hasMatch()) << secret().toStdString();
        // Qt reports the rights of the running user beside those of the owner, so mode 0600 shows
        // as these four flags. A right for group or others would break the equality.
        EXPECT_EQ(QFileInfo(keyFile()).permissions(),
                  QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser | QFileDevice::WriteUser)
            << c.name;
        ASSERT_TRUE(get()) << c.name;
        EXPECT_EQ(output().value("password").toString(), c.expected) << c.name;
        EXPECT_EQ(output().value("server").toString(), QStringLiteral("mail.quillon.test")) << c.name;
        ASSERT_TRUE(get("GetEmailConfigWithoutPassword")) << c.name;
        EXPECT_FALSE(output().contains(QStringLiteral("password"))) << c.name;
    }
}

TEST_F(EmailSettingsBlocksIT, AnUnverifiedSaveStoresTheSettingsButDropsTheSecret)
{
    ASSERT_TRUE(set(goodSettings()));
    // Shows that there was a secret to drop; otherwise its absence below would prove nothing.
    ASSERT_FALSE(secret().isEmpty());
    QVariantMap input = goodSettings(QStringLiteral("other"));
    input.insert(QStringLiteral("isverified"), false);
    ASSERT_TRUE(set(input));
    EXPECT_TRUE(secret().isEmpty());
    EXPECT_FALSE(stored().contains(QStringLiteral("isverified")));
    // The unverified save still writes a new key file and encrypts with that key, although the
    // secret is gone.
    EXPECT_EQ(decryptWith(keyFileBytes(), stored().value("password").toString()), QStringLiteral("other"));
    // Settings and key file are both there, yet the reader fails as if nothing had been saved: it
    // depends on the secret.
    EXPECT_FALSE(get());
    EXPECT_EQ(variable("err_desc").toString(), QStringLiteral("Email not config"));
}

TEST_F(EmailSettingsBlocksIT, AKeyFileRemovedByHandIsWrittenAgainFromTheSecret)
{
    ASSERT_TRUE(set(goodSettings()));
    const QByteArray key = keyFileBytes();
    // remove() fails for a missing file, so this also proves that the save had written one.
    ASSERT_TRUE(QFile::remove(keyFile()));
    ASSERT_TRUE(get());
    EXPECT_EQ(output().value("password").toString(), QStringLiteral("s3cret"));
    // The same bytes, not a fresh key: the stored ciphertext could not be read with another one.
    EXPECT_EQ(keyFileBytes(), key);
}

TEST_F(EmailSettingsBlocksIT, EverySaveReKeysAndOnlyTheNewKeyDecrypts)
{
    ASSERT_TRUE(set(goodSettings()));
    const QByteArray first = keyFileBytes();
    // The same input again, so a different key can come only from the save itself.
    ASSERT_TRUE(set(goodSettings()));
    const QByteArray second = keyFileBytes();
    // Rules out an unreadable file, whose empty content would also differ from the first key.
    ASSERT_EQ(second.size(), 24);
    EXPECT_NE(first, second);
    EXPECT_EQ(secret(), QString::fromLatin1(second.toBase64()));
    const QString cipher = stored().value("password").toString();
    EXPECT_EQ(decryptWith(second, cipher), QStringLiteral("s3cret"));
    // Decrypting with the old key is expected to give some other text, so the result is compared
    // and no error is looked for.
    EXPECT_NE(decryptWith(first, cipher), QStringLiteral("s3cret"));
}

TEST_F(EmailSettingsBlocksIT, ARefusedPortChangesNothingAndTheStoredPasswordStillDecrypts)
{
    ASSERT_TRUE(set(goodSettings()));
    const QVariantMap before = stored();
    const QByteArray key = keyFileBytes();
    const QString held = secret();
    const struct
    {
        const char* name;
        // An invalid QVariant stands for a port key that is removed from the input.
        QVariant port;
        QString refusal;
    } cases[] = {
        {"negative", -1, QStringLiteral("Value cannot be negative: port")},
        {"not a number", QStringLiteral("x"), QStringLiteral("Invalid value: port")},
        {"missing", QVariant(), QStringLiteral("Missing key: port")},
    };
    for (const auto& c : cases) {
        // A password unlike the stored one, so that a save which went through in part would show
        // in the store or in the reader.
        QVariantMap input = goodSettings(QStringLiteral("new"));
        if (c.port.isValid())
            input.insert(QStringLiteral("port"), c.port);
        else
            input.remove(QStringLiteral("port"));
        // Taken anew: the reader below writes the key file again.
        const std::string identity = keyFileIdentity();
        ASSERT_FALSE(identity.empty()) << c.name;
        EXPECT_FALSE(set(input)) << c.name;
        // A refusal is kept apart from a block error: the block fails, but its text goes to the
        // variable named by "error" and no error code is set.
        EXPECT_FALSE(variable("err_code").isValid()) << c.name;
        EXPECT_EQ(variable("refusal").toString(), c.refusal) << c.name;
        EXPECT_EQ(stored(), before) << c.name;
        EXPECT_EQ(keyFileBytes(), key) << c.name;
        // Refused before re-keying: restoring a key written meanwhile would
        // lose it to a crash in between.
        EXPECT_EQ(keyFileIdentity(), identity) << c.name;
        EXPECT_EQ(secret(), held) << c.name;
        ASSERT_TRUE(get()) << c.name;
        EXPECT_EQ(output().value("password").toString(), QStringLiteral("s3cret")) << c.name;
    }
}

TEST_F(EmailSettingsBlocksIT, TheReaderWithoutPasswordDropsTheSalt)
{
    QVariantMap object = goodSettings();
    object.insert(QStringLiteral("salt"), QStringLiteral("pepper"));
    QString error;
    // Written straight to the store, since the salt has to be in the stored object. No secret is
    // made this way, so the read below also shows that this reader works without one.
    ASSERT_TRUE(core.store().setConfiguration(EMAIL_CONFIG_PATH, object, QStringLiteral("admin"), error)) << error.toStdString();
    ASSERT_TRUE(get("GetEmailConfigWithoutPassword"));
    EXPECT_FALSE(output().contains(QStringLiteral("salt")));
    EXPECT_FALSE(output().contains(QStringLiteral("password")));
    EXPECT_EQ(output().value("username").toString(), QStringLiteral("mailer"));
}

} // namespace emailsettingsblocks_it
