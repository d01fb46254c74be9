#include "rest/externalitemvalidator.h"

#include "common/foundation/exception.h"
#include "rest/baseconfig.h"

#include <QtCore/QSet>

namespace tesk::rest {

namespace externalitem {

const QString ID_KEY = QStringLiteral("id");
const QString NAME_KEY = QStringLiteral("name");
const QString COMMAND_KEY = QStringLiteral("command");
constexpr qsizetype MAX_NAME_LENGTH = 16;

bool convertsToText(const QVariant& value)
{
    return value.isValid() && value.canConvert<QString>();
}

} // namespace externalitem

ExternalItemValidator::ExternalItemValidator(ConfigDb* store, QString path, QString notFound)
    : m_store(store)
    , m_path(std::move(path))
    , m_notFound(std::move(notFound))
{
}

QString ExternalItemValidator::validate(const QVariantMap& value)
{
    using namespace externalitem;
    // The refusal texts are the ones clients have always been given, their
    // spelling included.
    static const QSet<QString> allowedKeys{ID_KEY, NAME_KEY, COMMAND_KEY};
    const QVariantList stored = m_store->getConfiguration(m_path).value(g_external_key_map.value(m_path).toString()).toList();

    for (auto it = value.cbegin(); it != value.cend(); ++it) {
        if (!allowedKeys.contains(it.key()))
            return QStringLiteral("Invalid key: %1").arg(it.key());
    }
    const QVariant nameValue = value.value(NAME_KEY);
    // An item named "id" would lose its command in the lists' holder, which
    // keys commands by name beside each item's "id".
    if (!convertsToText(nameValue) || nameValue.toString() == ID_KEY)
        return QStringLiteral("Invalid value: name");
    const QVariant commandValue = value.value(COMMAND_KEY);
    if (!convertsToText(commandValue))
        return QStringLiteral("Invalid value: command");
    const QString name = nameValue.toString();
    const QString command = commandValue.toString();
    if (name.size() > MAX_NAME_LENGTH)
        return QStringLiteral("name's lenght must be less than 16 letters");
    for (const QChar c : name) {
        if (c.unicode() > 0x7F)
            return QStringLiteral("name cannot contains non-unicode charater");
    }

    const bool modification = value.contains(ID_KEY);
    const QString id = value.value(ID_KEY).toString();
    bool found = false;
    bool nameClash = false;
    bool commandClash = false;
    for (const QVariant& entry : stored) {
        const QVariantMap item = entry.toMap();
        if (modification && item.value(ID_KEY).toString() == id) {
            found = true;
            continue;
        }
        nameClash = nameClash || item.value(NAME_KEY).toString() == name;
        commandClash = commandClash || item.value(COMMAND_KEY).toString() == command;
    }
    if (modification && !found)
        throw RestException(400, m_notFound);
    if (nameClash)
        return QStringLiteral("name is duplicated: %1").arg(name);
    if (commandClash)
        return QStringLiteral("command is duplicated: %1").arg(command);
    return {};
}

ExternalScannersValidator::ExternalScannersValidator(ConfigDb* store)
    : ExternalItemValidator(store, EXTERNAL_SCANNERS_CONFIG_PATH, QStringLiteral("External scanner is not found"))
{
}

ExternalActionsValidator::ExternalActionsValidator(ConfigDb* store)
    : ExternalItemValidator(store, EXTERNAL_ACTIONS_CONFIG_PATH, QStringLiteral("External action is not found"))
{
}

} // namespace tesk::rest
