#include "common/foundation/util/secretmask.h"

#include "support/qtprinters.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonObject>

#include <gtest/gtest.h>

TEST(SecretMaskTest, SecretKeysAreMaskedAtAnyDepth)
{
    const QVariantMap message{
        {"module", "dbpg"},
        {"input", QVariantMap{{"host", "db.test"},
                              {"password", "p1"},
                              {"nested", QVariantList{QVariantMap{{"pin_code", "1234"}, {"user", "u"}}}}}},
        {"private_password", "p2"},
        {"passwords", "kept: not a secret key"},
    };
    const QVariantMap masked = tesk::maskSecrets(message).toMap();
    const QVariantMap input = masked.value("input").toMap();
    EXPECT_EQ(masked.value("module"), QVariant("dbpg"));
    EXPECT_EQ(masked.value("private_password"), QVariant("***"));
    EXPECT_EQ(masked.value("passwords"), QVariant("kept: not a secret key"));
    EXPECT_EQ(input.value("host"), QVariant("db.test"));
    EXPECT_EQ(input.value("password"), QVariant("***"));
    const QVariantMap inList = input.value("nested").toList().value(0).toMap();
    EXPECT_EQ(inList.value("pin_code"), QVariant("***"));
    EXPECT_EQ(inList.value("user"), QVariant("u"));

    EXPECT_EQ(tesk::maskSecrets(QVariant("password")), QVariant("password"));
    EXPECT_FALSE(tesk::maskSecrets(QVariant()).isValid());
}

TEST(SecretMaskTest, AuditSecretsAreMaskedInAnyLetterCaseAndInsideJson)
{
    const QJsonObject json{{"Api_Key", "k1"}, {"list", QJsonArray{QJsonObject{{"CLIENT_SECRET", "c"}}}}};
    const QVariantMap value{{"json", QVariant(json)}, {"Private_Key", "pk"}, {"pin_code", "1234"},
                            {"Cookie", "sid=1"}, {"user", "u"}};

    const QVariantMap audit = tesk::maskAuditSecrets(value).toMap();
    EXPECT_EQ(audit.value("Private_Key"), QVariant("***"));
    EXPECT_EQ(audit.value("pin_code"), QVariant("1234")) << "not an audit secret";
    const QVariantMap inner = audit.value("json").toMap();
    EXPECT_EQ(inner.value("Api_Key"), QVariant("***"));
    EXPECT_EQ(inner.value("list").toList().value(0).toMap().value("CLIENT_SECRET"), QVariant("***"));

    const QVariantMap log = tesk::maskSecrets(value).toMap();
    EXPECT_EQ(log.value("pin_code"), QVariant("***"));
    EXPECT_EQ(log.value("Cookie"), QVariant("***"));
    EXPECT_EQ(audit.value("Cookie"), QVariant("sid=1")) << "not an audit secret";
    EXPECT_EQ(log.value("json").toMap().value("Api_Key"), QVariant("***"));
    EXPECT_EQ(log.value("user"), QVariant("u"));
}

TEST(SecretMaskTest, AnAuditSecretNameEndsInASecretKey)
{
    const QList<QPair<QString, bool>> cases{
        {"password", true},
        {"option_values.a.api_key", true},
        {"a.Client_Secret", true},
        {"api_key.enabled", false},
        {"option_values.a.pin_code", false},
        {"", false},
    };
    for (const auto& [name, secret] : cases)
        EXPECT_EQ(tesk::isAuditSecretName(name), secret) << name.toStdString();
    const QVariantMap masked =
        tesk::maskAuditSecrets(QVariantMap{{"option_values", QVariantMap{{"a.api_key", "k"}, {"a.name", "n"}}}})
            .toMap();
    EXPECT_EQ(masked.value("option_values"), QVariant(QVariantMap{{"a.api_key", "***"}, {"a.name", "n"}}));
}

TEST(SecretMaskTest, ASecretNameEndsInASecretKey)
{
    const QList<QPair<QString, bool>> cases{
        {"rest.header.cookie", true},
        {"user.token", true},
        {"Token", true},
        {"rest.header.apikey", true},
        {"input.sp.Client_Id", true},
        {"rest.query.code", true},
        {"rest.query.state", true},
        {"form.SAMLResponse", true},
        {"form.RelayState", true},
        {"input.browser_key", true},
        {"login.session_id", true},
        {"rest.header.yvo-csrf-token", true},
        {"output.csrf_token", true},
        {"download_id", true},
        {"body.old_password", true},
        {"body.New_Password", true},
        {"rest.header.archivepwd", true},
        {"rest.header.archivepwd1", true},
        {"rest.header.ArchivePwd12", true},
        {"compress_password", true},
        {"Compress_Password", true},
        {"rest.header.archivepwdx", false},
        {"rest.header.archivepwd1x", false},
        {"archivepwd.count", false},
        {"code.length", false},
        {"statement", false},
        {"token.expiry", false},
        {"tokens", false},
        {"", false},
    };
    for (const auto& [name, secret] : cases)
        EXPECT_EQ(tesk::isSecretName(name), secret) << name.toStdString();
    EXPECT_EQ(tesk::maskSecrets(QVariantMap{{"token", "t"}, {"kind", "k"}}),
              QVariant(QVariantMap{{"token", "***"}, {"kind", "k"}}));
}

// A client's address may carry its credentials; the log keeps only the rest.
TEST(SecretMaskTest, AnAddressLosesItsUserInfoAndAnyOtherTextStaysAsItIs)
{
    const QList<QPair<QString, QString>> cases{
        {"https://user:pa%40ss@files.test/a%20b.pdf", "https://files.test/a%20b.pdf"},
        {"http://u@h", "http://h"},
        {"ftp://a@b@host:21/x?y=@z#@", "ftp://host:21/x?y=@z#@"},
        {"https://files.test/path@x?q=a@b", "https://files.test/path@x?q=a@b"},
        {"https://files.test?mail=a@b", "https://files.test?mail=a@b"},
        {"user@example.test", "user@example.test"},
        {"://x@y", "://x@y"},
        {"", ""},
    };
    for (const auto& [given, logged] : cases)
        EXPECT_EQ(tesk::withoutAddressUserInfo(given), logged) << given.toStdString();
}
