// The core update pool's door to the engine configuration records: the
// configuration and the preference schema with their audit rows, the
// schema's interface form, the result templates and the result preferences
// engines report.
#include "core/update/coreupdatepool.h"

#include "common/extension/auditlog.h"
#include "common/extension/ekmwire.h"
#include "common/foundation/log/logger.h"
#include "common/foundation/util/jsonutils.h"
#include "core/logcategory.h"
#include "update/updatepoolprivate.h"

#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

namespace tesk::core {

namespace {

void warnPreference(quint64 id, const QString& text, const QString& preference, QString* error)
{
    TESK_LOG(Log::WARNING, id, resultPreferenceLogCategory(), text,
             Log::createLogParameter(QStringLiteral("result preference"), preference));
    if (error)
        *error = text;
}

// A text would read as a list of its characters.
QVariantList fieldsOf(const QVariant& schema)
{
    return schema.typeId() == QMetaType::QVariantList ? schema.toList() : QVariantList();
}

} // namespace

std::pair<QString, QString> UpdatePool::getEngineConfiguration(const QString& engineId)
{
    std::pair<QString, QString> pair(STOPPING_VALUE, STOPPING_VALUE);
    onPoolThread([&] { getEngineConfiguration_slot(engineId, pair.first); });
    onPoolThread([&] { getEngineSchema_slot(engineId, pair.second); });
    return pair;
}

void UpdatePool::getEngineConfiguration_slot(const QString& engineId, QString& configuration)
{
    if (isStopping())
        return;
    configuration = engineStore->getEngineConfiguration(engineId);
}

void UpdatePool::getEngineSchema_slot(const QString& engineId, QString& schema)
{
    if (isStopping())
        return;
    schema = prepareEngineSchemaForUI(engineStore->getEngineSchema(engineId));
}

QString UpdatePool::prepareEngineSchemaForUI(const QString& schema)
{
    QJsonParseError parsed;
    const QJsonDocument document = QJsonDocument::fromJson(schema.toUtf8(), &parsed);
    if (parsed.error != QJsonParseError::NoError)
        return QString();
    QVariantMap map = document.object().toVariantMap();
    const QVariantMap product = map.value(QStringLiteral("product")).toMap();
    const QString displayName = product.value(QStringLiteral("display_name")).toString();
    const QString productId = product.value(QStringLiteral("id")).toString();
    const QVariantMap configurationPage{
        {QStringLiteral("id"), QStringLiteral("config")},
        {QStringLiteral("type"), QStringLiteral("crudpage")},
        {QStringLiteral("display_name"), QStringLiteral("Configuration")},
        {QStringLiteral("rest"), QStringLiteral("/admin/engine/%1/config").arg(productId)},
        {QStringLiteral("fields"), fieldsOf(map.value(QStringLiteral("schema")))}};
    const QVariantMap productPage{{QStringLiteral("id"), productId},
                                  {QStringLiteral("type"), QStringLiteral("page")},
                                  {QStringLiteral("display_name"), displayName},
                                  {QStringLiteral("page_title"), displayName},
                                  {QStringLiteral("fields"), QVariantList{configurationPage}}};
    const QVariantMap pageGroup{{QStringLiteral("id"), QStringLiteral("engine")},
                                {QStringLiteral("type"), QStringLiteral("pagegroup")},
                                {QStringLiteral("display_name"), QStringLiteral("Engine Configuration")},
                                {QStringLiteral("fields"), QVariantList{productPage}}};
    map.insert(QStringLiteral("schema"), QVariantList{pageGroup});
    return QString::fromUtf8(QJsonDocument(QJsonObject::fromVariantMap(map)).toJson(QJsonDocument::Compact));
}

bool UpdatePool::changeEngineRecord(const QString& type, const QString& engineId, const QString& value,
                                    const QString& user, const QString& previous,
                                    void (UpdatePool::*slot)(const QString&, const QString&, bool&))
{
    bool stored = false;
    onPoolThread([&] { (this->*slot)(engineId, value, stored); });
    if (stored && auditLog)
        auditLog->insertConfigAuditLog(type, QStringLiteral("edit"), user,
                                       {{engineId.section(u'_', 0, 0), previous, value}});
    return stored;
}

bool UpdatePool::setEngineConfiguration(const QString& engineId, const QString& configuration, const QString& user)
{
    return changeEngineRecord(QStringLiteral("engine configuration"), engineId, configuration, user,
                              getEngineConfiguration(engineId).first, &UpdatePool::setEngineConfiguration_slot);
}

void UpdatePool::setEngineConfiguration_slot(const QString& engineId, const QString& configuration, bool& stored)
{
    stored = !isStopping() && engineStore->setEngineConfiguration(engineId, configuration);
}

bool UpdatePool::setEngineSchema(const QString& engineId, const QString& schema, const QString& user)
{
    // The audit row shows the previous schema as the interface showed it.
    return changeEngineRecord(QStringLiteral("engine schema"), engineId, schema, user,
                              getEngineConfiguration(engineId).second, &UpdatePool::setEngineSchema_slot);
}

void UpdatePool::setEngineSchema_slot(const QString& engineId, const QString& schema, bool& stored)
{
    stored = !isStopping() && engineStore->setEngineSchema(engineId, schema);
}

QString UpdatePool::getResultTemplate(const QString& hash)
{
    QString templ;
    onPoolThread([&] { getResultTemplate_slot(hash, templ); });
    return templ;
}

void UpdatePool::getResultTemplate_slot(const QString& hash, QString& templ)
{
    templ = engineStore->getResultTemplate(hash);
}

bool UpdatePool::_saveResultPreference(const QString& preference, QString* error)
{
    bool saved = false;
    QString text;
    onPoolThread([&] { saveResultPreference_slot(preference, saved, text); });
    if (error)
        *error = text;
    return saved;
}

void UpdatePool::saveResultPreference_slot(const QString& preference, bool& saved, QString& error)
{
    saved = false;
    const QVariantMap map = jsonToMap(preference);
    if (map.isEmpty()) {
        warnPreference(4912, QStringLiteral("Result preference is empty!"), preference, &error);
        return;
    }
    const QVariant value = map.value(ekm::status::resultPreference());
    if (value.typeId() != QMetaType::QVariantList) {
        warnPreference(4913, QStringLiteral("Cannot convert to json array!"), preference, &error);
        return;
    }
    const QVariantList templates = value.toList();
    if (templates.isEmpty()) {
        warnPreference(4914, QStringLiteral("Array of scan result preferences templates is empty!"), preference,
                       &error);
        return;
    }
    QStringList failed;
    for (const QVariant& entry : templates) {
        const QVariantMap item = entry.toMap();
        const QString hash = item.value(QStringLiteral("hash")).toString();
        if (!engineStore->saveResultTemplate(hash, item.value(QStringLiteral("template")).toString()))
            failed.append(hash);
    }
    if (!failed.isEmpty())
        error += QStringLiteral("Cannot save template of hash %1;").arg(failed.join(QStringLiteral(", ")));
    saved = true;
}

} // namespace tesk::core
