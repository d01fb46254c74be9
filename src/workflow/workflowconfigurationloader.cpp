#include "workflow/workflowconfigurationloader.h"

#include "common/foundation/exception.h"
#include "common/foundation/log/logger.h"
#include "common/foundation/util/jsonutils.h"
#include "rest/workflowoptionvalidator.h"
#include "workflow/logcategory.h"
#include "workflow/workflowconfiguration.h"

#include <QtCore/QFile>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonParseError>

#include <mutex>

namespace tesk::workflow {

namespace {

// Every configuration ever parsed through the cache, by compact definition
// text; entries stay until the process ends.
QHash<QString, std::shared_ptr<WorkflowConfiguration>> wfConfigMap;
std::shared_mutex wfCfMapLock;

std::unique_ptr<WorkflowConfiguration> buildConfiguration(const QJsonObject& definition)
{
    auto configuration = std::make_unique<WorkflowConfiguration>();

    const QJsonObject triggerObject = getJsonObject(definition, QStringLiteral("triggers"));
    WorkflowConfiguration::Triggers triggers;
    const QJsonValue rest = triggerObject.value(QLatin1String("rest"));
    if (rest.isObject()) {
        const QJsonObject restObject = rest.toObject();
        triggers.method = restObject.value(QLatin1String("method")).toString();
        triggers.url = restObject.value(QLatin1String("url")).toString();
        triggers.restricted = restObject.value(QLatin1String("restricted")).toBool(true);
    }
    triggers.internal = triggerObject.value(QLatin1String("internal")).toString();
    configuration->setTriggers(triggers);

    const QJsonObject blocks = getJsonObject(definition, QStringLiteral("blocks"));
    for (auto it = blocks.constBegin(); it != blocks.constEnd(); ++it) {
        const QJsonObject blockObject = toJsonObject(it.key(), it.value());
        WorkflowConfiguration::Block block;
        block.type = getJsonString(blockObject, QStringLiteral("type"));
        QJsonObject transition = getJsonObject(blockObject, QStringLiteral("transition"));
        block.defaultTransition = transition.take(QLatin1String("default")).toString();
        block.errorTransition = transition.take(QLatin1String("error")).toString();
        for (auto target = transition.constBegin(); target != transition.constEnd(); ++target)
            block.transitions.insert(target.key(), target.value().toString());
        block.options = blockObject.value(QLatin1String("options")).toObject().toVariantMap();
        configuration->insert(it.key(), block);
    }

    if (definition.contains(QLatin1String("wf_options")))
        tesk::rest::WorkflowOptionValidator::parseWorkflowOption(definition);
    return configuration;
}

// Configurations leave the loader read-only; only the loader renames them.
WorkflowConfiguration* parseJson(const QJsonObject& definition)
{
    TESK_LOG(Log::DUMP, 108, logCategory(), QStringLiteral("Parse workflow configuration"),
             Log::createLogParameter(QStringLiteral("content"), definition));
    const QString key = QString::fromUtf8(QJsonDocument(definition).toJson(QJsonDocument::Compact));
    {
        std::shared_lock locker(wfCfMapLock);
        const auto it = std::as_const(wfConfigMap).constFind(key);
        if (it != wfConfigMap.cend())
            return it.value().get();
    }

    // Parsed without the lock: a slow parse must not hold up other loads.
    std::shared_ptr<WorkflowConfiguration> parsed = buildConfiguration(definition);

    std::unique_lock locker(wfCfMapLock);
    const auto it = std::as_const(wfConfigMap).constFind(key);
    if (it != wfConfigMap.cend())
        return it.value().get();
    wfConfigMap.insert(key, parsed);
    return parsed.get();
}

} // namespace

WorkflowConfigurationLoader::WorkflowConfigurationLoader() = default;

WorkflowConfigurationLoader::~WorkflowConfigurationLoader() = default;

void WorkflowConfigurationLoader::logLoad(const QString& path)
{
    TESK_LOG(Log::DUMP, 109, logCategory(), QStringLiteral("Load workflow configuration"),
             Log::createLogParameter(QStringLiteral("path"), path));
}

const WorkflowConfiguration* WorkflowConfigurationLoader::load(const QString& path)
{
    logLoad(path);
    {
        std::shared_lock locker(m_pathCacheLock);
        const auto it = std::as_const(m_pathCache).constFind(path);
        if (it != m_pathCache.cend())
            return it.value();
    }

    const WorkflowConfiguration* loaded = loadConfigFromFile(path);

    std::unique_lock locker(m_pathCacheLock);
    const auto it = std::as_const(m_pathCache).constFind(path);
    if (it != m_pathCache.cend())
        return it.value();
    m_pathCache.insert(path, loaded);
    return loaded;
}

const WorkflowConfiguration* WorkflowConfigurationLoader::loadConfigFromFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw Exception(QStringLiteral("Can't open workflow configuration file; path='%1'").arg(path), 0);

    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &error);
    if (error.error != QJsonParseError::NoError) {
        throw Exception(
            QStringLiteral("Can't parse workflow configuration file; error='%1', path='%2'").arg(error.errorString(), path),
            0);
    }
    if (!document.isObject())
        throw Exception(QStringLiteral("Json root is not an object"), 0);

    WorkflowConfiguration* configuration = parseJson(document.object());
    configuration->setName(path);
    return configuration;
}

const WorkflowConfiguration* WorkflowConfigurationLoader::loadFromJson(const QJsonObject& definition)
{
    WorkflowConfiguration* configuration = parseJson(definition);
    configuration->setName(QStringLiteral("workflow"));
    return configuration;
}

std::unique_ptr<WorkflowConfiguration> WorkflowConfigurationLoader::parseUncached(const QJsonObject& definition)
{
    std::unique_ptr<WorkflowConfiguration> configuration = buildConfiguration(definition);
    configuration->setName(QStringLiteral("workflow"));
    return configuration;
}

} // namespace tesk::workflow
