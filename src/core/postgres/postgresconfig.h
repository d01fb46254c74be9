#pragma once

#include "core/postgres/dbcredential.h"

#include <QtCore/QMap>
#include <QtCore/QString>
#include <QtCore/QVariantMap>

namespace tesk::core {

// Reads a credential record out of a map as the data file holds it. The map
// is not owned and must outlive every call; copy and assign freely.
class PostgresConfig
{
public:
    explicit PostgresConfig(QVariantMap* source = nullptr);

    // Validates the source and fills `credential`; false with the reason in
    // `error` ("config file is invalid, ...") when the source is invalid.
    bool loadConfig(QString& error);
    // Throws PostgresException (code 0) when the source is invalid.
    void validateConfig() const;

    QVariantMap* source;
    DB_CREDENTIAL credential;
    // Logical key -> key in the source.
    QMap<QString, QString> keyTable;

private:
    QVariant value(const QString& key) const;
};

} // namespace tesk::core
