#pragma once

#include "common/foundation/util/jsonutils.h"
#include "rest/configdb.h"

#include "support/qtprinters.h"

#include <QtCore/QJsonDocument>
#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QVariantMap>

#include <gtest/gtest.h>

#include <memory>

namespace testsupport {

// One row of a setting validator's table: the object a caller hands the
// store for the path, and the refusal text (empty: accepted).
struct SettingCase
{
    // The object of a JSON text, as a REST body brings it.
    SettingCase(const char* json, QString expected)
        : SettingCase(QString::fromUtf8(json), std::move(expected))
    {
    }
    SettingCase(const QString& json, QString expected)
        : error(std::move(expected))
    {
        const QJsonDocument document = QJsonDocument::fromJson(json.toUtf8());
        EXPECT_TRUE(document.isObject()) << json.toStdString();
        value = document.toVariant().toMap();
    }
    // An object built in code, for values JSON cannot bring.
    SettingCase(QVariantMap object, QString expected)
        : value(std::move(object))
        , error(std::move(expected))
    {
    }

    QVariantMap value;
    QString error;
};

// The object with the key set to the value.
inline QVariantMap with(QVariantMap object, const QString& key, const QVariant& value)
{
    object.insert(key, value);
    return object;
}

// The object without the keys.
inline QVariantMap without(QVariantMap object, const QList<QString>& keys)
{
    for (const QString& key : keys)
        object.remove(key);
    return object;
}

// Registers the validator for the path on a bare store, as the core's
// configuration database does, and puts every row to the store: its text
// and verdict, and that the validator leaves the object as it was and
// throws nothing.
inline void expectSettingCases(const QString& path, std::unique_ptr<tesk::rest::ConfigDb::Validator> validator,
                               const QList<SettingCase>& cases)
{
    tesk::rest::ConfigDb store;
    store.addValidator(path, validator.release());
    for (const SettingCase& row : cases) {
        const QString shown = tesk::mapToJson(row.value);
        // Unshared, so that a validator writing through its reference would
        // change the given copy only.
        QVariantMap given = row.value;
        given.detach();
        QString error = QStringLiteral("not asked");
        bool accepted = false;
        EXPECT_NO_THROW(accepted = store.validateConfiguration(path, given, error)) << shown.toStdString();
        EXPECT_EQ(error, row.error) << shown.toStdString();
        EXPECT_EQ(accepted, row.error.isEmpty()) << shown.toStdString();
        EXPECT_EQ(given, row.value) << shown.toStdString();
    }
}

} // namespace testsupport
