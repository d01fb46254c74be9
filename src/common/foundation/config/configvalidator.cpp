/*
 * Checks the keys of a settings file against the lists that subclasses fill, by elimination: each
 * step strikes the names it knows from one shared list, and whatever remains at the end is
 * unknown. The first violation throws, and values are not looked at.
 */
#include "common/foundation/config/configvalidator.h"

#include "common/foundation/config/configloader.h"
#include "common/foundation/exception.h"

namespace tesk::config {

ConfigValidator::ConfigValidator(const QSettings& settings)
    : settings(settings)
{
}

void ConfigValidator::validate()
{
    QList<QString> keys = settings.allKeys();
    checkRequired(keys);
    checkOptional(keys);
    checkDeprecated(keys);
    // Must stay last: a key not yet struck out would count as unknown.
    checkExtraKeys(keys);
}

void ConfigValidator::checkRequired(QList<QString>& keys) const
{
    for (const QString& key : requiredKeys) {
        if (!keys.contains(key))
            throw MissingKeyException(QStringLiteral("Required key missing from config: %1").arg(key));
        keys.removeAll(key);
    }
}

void ConfigValidator::checkOptional(QList<QString>& keys) const
{
    for (const QString& key : optionalKeys)
        keys.removeAll(key);
}

void ConfigValidator::checkDeprecated(QList<QString>& keys) const
{
    for (const QString& key : deprecatedKeys)
        keys.removeAll(key);
}

void ConfigValidator::checkExtraKeys(const QList<QString>& keys) const
{
    if (keys.isEmpty())
        return;
    if (settings.format() == QSettings::IniFormat) {
        for (const QString& key : keys) {
            // Commented keys may remain. The message names the first real unknown key, while the
            // exception carries the whole remainder, commented ones included.
            if (!ConfigLoader::isCommentedKey(key))
                throw UnknownKeyException(QStringLiteral("Unknown keys in config: %1").arg(key), keys);
        }
        return;
    }
    // In other formats "/#" has no special meaning, so one leftover key is enough to fail.
    throw UnknownKeyException(QStringLiteral("Unknown keys in config: %1").arg(keys.join(QLatin1Char(','))), keys);
}

void ConfigValidator::checkMutualKeys(const QList<QString>& allKeys, const QList<QString>& group)
{
    if (group.isEmpty())
        return;
    // The first key sets the measure for the rest: with only the first of two present, the second
    // differs and throws; with both absent, nothing differs.
    const bool firstPresent = allKeys.contains(group.constFirst());
    for (const QString& key : group) {
        if (allKeys.contains(key) != firstPresent)
            throw MissingKeyException(
                QStringLiteral("All or none of '%1' must be set!").arg(group.join(QLatin1String(", "))));
    }
}

} // namespace tesk::config
