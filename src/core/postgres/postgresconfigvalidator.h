#pragma once

#include <QtCore/QMap>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QVariantMap>

namespace tesk::core {

// Checks a stored credential map before it is read: "host", "password",
// "port", "type" and "user" must not be empty and "type" must be one of
// "local", "remote", "1", "2". Does not own the source.
class PostgresConfigValidator
{
public:
    PostgresConfigValidator(const QVariantMap* source, const QMap<QString, QString>& keyTable);

    // Throws tesk::Exception (code 0) "%1 is empty" or "%1 is invalid" for the
    // alphabetically first faulty key.
    void validate() const;

private:
    const QVariantMap* m_source;
    QStringList m_validatedKeys;
    QStringList m_emptyAllowedKeys;
};

} // namespace tesk::core
