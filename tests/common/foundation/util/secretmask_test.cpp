#include "common/foundation/util/secretmask.h"

#include "support/qtprinters.h"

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
