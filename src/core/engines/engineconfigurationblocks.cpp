#include "core/engines/engineconfigurationblocks.h"

#include "common/foundation/exception.h"
#include "common/foundation/serviceregistry.h"
#include "common/foundation/util/engineid.h"
#include "common/foundation/util/jsonutils.h"
#include "core/engines/enginekernelframe.h"
#include "core/logcategory.h"
#include "core/update/coreupdatepool.h"
#include "schemaconfig/schemaconfig.h"
#include "workflow/workflowcontext.h"

#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

#include <functional>
#include <memory>

namespace tesk::core {

namespace engineconfiguration {

using tesk::workflow::BlockOption;

const QString TYPE_OPTION = QStringLiteral("type");
const QString OUTPUT_OPTION = QStringLiteral("output");
const QString STRING_OUTPUT_OPTION = QStringLiteral("string_output");
const QString ENGINE_TYPE_OPTION = QStringLiteral("enginetype");
const QString SCHEMA_TYPE = QStringLiteral("schema");
const QString LEGACY_TYPE = QStringLiteral("legacy");
// What the pool leaves in a field it did not read because it is stopping.
const QString& INVALID = UpdatePool::STOPPING_VALUE;
const QString ERROR_KEY = QStringLiteral("err");
const QString NO_PREF_SCHEMA_VERSION = QStringLiteral("-1");
const QString ENGINE_ID_OPTION = QStringLiteral("engine_id");
const QString CONFIGURATION_OPTION = QStringLiteral("configuration");
const QString USER_OPTION = QStringLiteral("user");
const QString CONFIG_KEY = QStringLiteral("config");
// The user the validation import runs for.
const QString VALIDATION_USER = QStringLiteral("workflow");
// The import's answer for values equal to the fresh store's.
const QString SAME = QStringLiteral("SAME");

// The pool of the run's registry; null without a log line, as these blocks
// answer the request with their own error.
UpdatePool* poolOf(const tesk::workflow::WorkflowContext& context)
{
    return context.m_services ? context.m_services->get<UpdatePool>() : nullptr;
}

// The top-level object of a JSON text; false for a text that is not JSON.
bool parseObject(const QString& text, QVariantMap& object)
{
    QJsonParseError parsed;
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &parsed);
    if (parsed.error != QJsonParseError::NoError)
        return false;
    object = document.object().toVariantMap();
    return true;
}

} // namespace engineconfiguration

GetEngineConfigurationBlock::GetEngineConfigurationBlock(tesk::workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    using namespace engineconfiguration;
    addBlockOption(enginekernel::ENGINE_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::String);
    addBlockOption(TYPE_OPTION, BlockOption::Required, BlockOption::Literal, BlockOption::String);
    addBlockOption(OUTPUT_OPTION, BlockOption::Required, BlockOption::Literal, BlockOption::String);
    addBlockOption(STRING_OUTPUT_OPTION, BlockOption::Optional, BlockOption::Literal, BlockOption::String);
}

GetEngineConfigurationBlock::~GetEngineConfigurationBlock() = default;

bool GetEngineConfigurationBlock::run()
{
    using namespace engineconfiguration;
    UpdatePool* pool = poolOf(m_context);
    if (!pool)
        return _returnError(QStringLiteral("No schema based configuration found for engine"));
    const std::pair<QString, QString> config =
        pool->getEngineConfiguration(getBlockOptionValue(enginekernel::ENGINE_OPTION).toString());
    if (config.first == INVALID)
        return _returnError(QStringLiteral("Invalid engine configuration query"));
    const QString type = getBlockOptionValue(TYPE_OPTION).toString();
    const QVariant stringOutput = getBlockOptionValue(STRING_OUTPUT_OPTION);
    if (stringOutput.isValid())
        m_context.insert(stringOutput.toString(), config.first);
    if (type == SCHEMA_TYPE)
        return _handleSchemaConfig(config);
    if (type == LEGACY_TYPE)
        return _handleLegacyConfig(config);
    return _returnError(QStringLiteral("Invalid engine configuration query"));
}

bool GetEngineConfigurationBlock::_handleSchemaConfig(const std::pair<QString, QString>& config)
{
    using namespace engineconfiguration;
    if (config.second.isEmpty())
        return _returnError(QStringLiteral("Invalid engine configuration query"));
    QVariantMap document;
    if (!parseObject(config.first, document))
        return _returnError(QStringLiteral("Engine is not schema based"));
    const QVariant entries = document.value(CONFIG_KEY);
    // The map is ordered by key, so its first entry is the first in key order.
    const QVariantMap entryMap = entries.toMap();
    const QVariant first = entryMap.isEmpty() ? QVariant() : entryMap.first();
    const QVariant values = first.typeId() == QMetaType::QVariantMap ? first.toMap().value(QStringLiteral("values"))
                                                                      : QVariant();
    if (entries.typeId() != QMetaType::QVariantMap || values.typeId() != QMetaType::QVariantMap)
        return _returnError(QStringLiteral("Invalid configuration from engine"));
    m_context.insert(getBlockOptionValue(OUTPUT_OPTION).toString(), values);
    return true;
}

bool GetEngineConfigurationBlock::_handleLegacyConfig(const std::pair<QString, QString>& config)
{
    using namespace engineconfiguration;
    if (!config.second.isEmpty())
        return _returnError(QStringLiteral("Invalid engine configuration query"));
    m_context.insert(getBlockOptionValue(OUTPUT_OPTION).toString(),
                     QVariantMap{{CONFIG_KEY, config.first}});
    return true;
}

bool GetEngineConfigurationBlock::_returnError(QString&& message)
{
    using namespace engineconfiguration;
    m_context.insert(getBlockOptionValue(OUTPUT_OPTION).toString(), QVariantMap{{ERROR_KEY, std::move(message)}});
    return false;
}

GetEngineSchemaBlock::GetEngineSchemaBlock(tesk::workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    using namespace engineconfiguration;
    addBlockOption(enginekernel::ENGINE_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::String);
    addBlockOption(OUTPUT_OPTION, BlockOption::Required, BlockOption::Literal, BlockOption::String);
}

GetEngineSchemaBlock::~GetEngineSchemaBlock() = default;

bool GetEngineSchemaBlock::run()
{
    using namespace engineconfiguration;
    UpdatePool* pool = poolOf(m_context);
    if (!pool)
        return false;
    const QString schema = pool->getEngineConfiguration(getBlockOptionValue(enginekernel::ENGINE_OPTION).toString())
                               .second;
    if (schema == INVALID)
        return false;
    QVariantMap document;
    const bool parsed = parseObject(schema, document);
    const QString output = getBlockOptionValue(OUTPUT_OPTION).toString();
    if (!parsed) {
        m_context.insert(output, QVariantMap{{ERROR_KEY, QStringLiteral("Engine has no schema")}});
        return false;
    }
    m_context.insert(output, document);
    return true;
}

GetPrefSchemaVerionBlock::GetPrefSchemaVerionBlock(tesk::workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    using namespace engineconfiguration;
    addBlockOption(ENGINE_TYPE_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::String);
    addBlockOption(OUTPUT_OPTION, BlockOption::Required, BlockOption::Literal, BlockOption::String);
}

GetPrefSchemaVerionBlock::~GetPrefSchemaVerionBlock() = default;

bool GetPrefSchemaVerionBlock::run()
{
    using namespace engineconfiguration;
    m_context.insert(getBlockOptionValue(OUTPUT_OPTION).toString(), NO_PREF_SCHEMA_VERSION);
    return true;
}

SetEngineConfigurationBlock::SetEngineConfigurationBlock(tesk::workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    using namespace engineconfiguration;
    addBlockOption(ENGINE_ID_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::String);
    addBlockOption(CONFIGURATION_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::Map);
    addBlockOption(OUTPUT_OPTION, BlockOption::Optional, BlockOption::Literal, BlockOption::String);
    addBlockOption(USER_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::String);
    addBlockOption(TYPE_OPTION, BlockOption::Required, BlockOption::Literal, BlockOption::String);
}

SetEngineConfigurationBlock::~SetEngineConfigurationBlock() = default;

bool SetEngineConfigurationBlock::run()
{
    using namespace engineconfiguration;
    const QVariantMap configuration = getBlockOptionValue(CONFIGURATION_OPTION).toMap();
    m_engineId = getBlockOptionValue(ENGINE_ID_OPTION).toString();
    m_user = getBlockOptionValue(USER_OPTION).toString();
    m_type = getBlockOptionValue(TYPE_OPTION).toString();
    const QString output = getBlockOptionValue(OUTPUT_OPTION).toString();

    auto* pool = requiredService<UpdatePool>(blockName());
    const std::pair<QString, QString> stored = pool ? pool->getEngineConfiguration(m_engineId)
                                                    : std::pair<QString, QString>();
    m_context.insert(output, QVariantMap{{ERROR_KEY, QStringLiteral("error modifying engine configuration")}});
    if (!pool)
        return false;
    // The parameter is made only when the line is written.
    const auto refuse = [&](quint64 id, const QString& message, const std::function<Log::LogParameter()>& parameter) {
        TESK_LOG(Log::WARNING, id, workflowLogCategory(), message, parameter());
        return false;
    };
    const auto engineParameter = [&] { return Log::createLogParameter(QStringLiteral("engineId"), m_engineId); };
    if (stored.first == INVALID)
        return refuse(3048, QStringLiteral("Configuration sent for invalid engine"), engineParameter);
    if (stored.second.isEmpty() && m_type == SCHEMA_TYPE)
        return refuse(3049, QStringLiteral("Trying to set schema based configuration for non schema based engine"),
                      engineParameter);
    if (!stored.second.isEmpty() && m_type == LEGACY_TYPE)
        return refuse(3050, QStringLiteral("Trying to set legacy configuration for schema based engine"),
                      engineParameter);

    QString newConfiguration;
    if (m_type == LEGACY_TYPE) {
        const QVariant text = configuration.value(CONFIG_KEY);
        if (!text.canConvert<QString>() || text.typeId() == QMetaType::QVariantMap
            || text.typeId() == QMetaType::QVariantList)
            return refuse(3051, QStringLiteral("Invalid legacy engine configuration"),
                          [&] { return Log::createLogParameter(QStringLiteral("configVariant"), text); });
        newConfiguration = text.toString();
    } else if (m_type == SCHEMA_TYPE) {
        QVariantMap schema;
        if (!parseObject(stored.second, schema))
            return false;
        // The values go to the schema's page, which the engine's id names
        // with or without its interface number; values for no page would
        // pass the check unchecked.
        const QString page = schema.value(QStringLiteral("product")).toMap().value(QStringLiteral("id")).toString();
        if (page.isEmpty() || (page != m_engineId && page != getEngineId(m_engineId)))
            return refuse(3053, QStringLiteral("Configuration sent is not valid for schema"), engineParameter);
        const QVariantMap document{
            {QStringLiteral("schema-version"), schema.value(QStringLiteral("version")).toDouble()},
            {QStringLiteral("config-serial"), 1},
            {CONFIG_KEY, QVariantMap{{QStringLiteral("engine.%1.config").arg(page),
                                      QVariantMap{{QStringLiteral("values"), configuration}}}}}};
        newConfiguration = mapToJson(document);
        if (!validateValues(stored.second, newConfiguration))
            return refuse(3053, QStringLiteral("Configuration sent is not valid for schema"), engineParameter);
    } else {
        return refuse(3052, QStringLiteral("Invalid engine configuration"),
                      [&] { return Log::createLogParameter(CONFIG_KEY, configuration); });
    }

    if (!pool->setEngineConfiguration(m_engineId, newConfiguration, m_user))
        return false;
    m_context.insert(output, m_type == SCHEMA_TYPE ? configuration
                                                   : QVariantMap{{QStringLiteral("result"), QStringLiteral("ok")}});
    // Clients address the configuration by the id without the interface
    // number, the kernel runs the engine under its package's id: the reload
    // that follows a change needs the latter.
    const update::Package production =
        pool->getEnginePackage(m_engineId, update::PackageState::production, QString());
    m_context.insert(output + QStringLiteral(".engine_id"),
                     production.engineId.isEmpty() ? m_engineId : production.engineId);
    m_context.insert(output + QStringLiteral(".version"), production.version);
    return true;
}

bool SetEngineConfigurationBlock::validateValues(const QString& schema, const QString& configuration) const
{
    using namespace engineconfiguration;
    QVariantMap schemaMap;
    QVariantMap configurationMap;
    if (!parseObject(schema, schemaMap) || !parseObject(configuration, configurationMap))
        return false;
    // No audit log: the import only checks the values, it changes no
    // configuration anyone keeps, so it must leave no import entries.
    std::unique_ptr<schemaconfig::SchemaConfig> store;
    try {
        store = std::make_unique<schemaconfig::SchemaConfig>(schemaMap, QVariantMap(), nullptr);
    } catch (const tesk::Exception&) {
        return false;
    }
    QObject::connect(store.get(), &schemaconfig::SchemaConfig::newConfiguration_signal, store.get(),
                     [](const QString&, bool* accepted, bool) { *accepted = true; }, Qt::DirectConnection);
    QString error;
    try {
        store->importConfig(configurationMap, VALIDATION_USER, &error, false);
    } catch (const tesk::Exception&) {
        return false;
    }
    return error.isEmpty() || error == SAME;
}

} // namespace tesk::core
