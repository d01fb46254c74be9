// CoreStatusManager: the vulnerability, sanitization and DLP preferences and
// the sanitization conversions, derived from the engines of those kinds and
// the file-type engine.

#include "core/status/corestatusmanager.h"

#include "common/foundation/log/logger.h"
#include "common/foundation/util/jsonutils.h"
#include "core/engines/enginefeatures.h"
#include "core/engines/engineprefs.h"
#include "core/logcategory.h"

#include <mutex>
#include <optional>

namespace tesk::core {

namespace {
namespace Internal {

// Whether the preference schema (a JSON array of fields) and defaults (a JSON
// object) load into a schema configuration; logged when not.
bool isPrefValid(const QString& schema, const QString& defaults, const QString& id, const QString& engineName)
{
    return engineprefs::isPrefValid(schema.toUtf8(), defaults.toUtf8(), id, engineName,
                                    {4613, 4614, 4615, QStringLiteral("engine_name")});
}

} // namespace Internal
} // namespace

// A named namespace keeps these apart from other sources of a unity build.
namespace corestatusprefs {

// The ids of the sanitization engine's versions and platforms begin so.
const QString DS_ENGINE_PREFIX = QStringLiteral("ds_");
// The product the sanitization engine's preferences are checked as.
const QString DS_ENGINE_ID = QStringLiteral("ds");
const QString DS_ENGINE_NAME = QStringLiteral("Quarl CDR");
// The sanitization features name html files so when they have no "html".
const QString HTML_TYPE = QStringLiteral("html");
const QString HTM_HTML_KEY = QStringLiteral("htm/html");

// The fields offered while a vulnerability engine is active, whatever it
// reports.
QVariantList vulnerabilityFields()
{
    return {
        QVariantMap{
            {QStringLiteral("type"), QStringLiteral("select")},
            {QStringLiteral("display_name"), QStringLiteral("Severity threshold")},
            {QStringLiteral("id"), QStringLiteral("severity_threshold")},
            {QStringLiteral("unique"), true},
            {QStringLiteral("labels"),
             QStringList{QStringLiteral("Low"), QStringLiteral("Moderate"), QStringLiteral("Important"),
                         QStringLiteral("Critical")}},
            {QStringLiteral("values"),
             QStringList{QStringLiteral("LOW"), QStringLiteral("MODERATE"), QStringLiteral("IMPORTANT"),
                         QStringLiteral("CRITICAL")}},
            {QStringLiteral("default_value"), QStringLiteral("LOW")},
        },
        QVariantMap{
            {QStringLiteral("type"), QStringLiteral("number")},
            {QStringLiteral("display_name"), QStringLiteral("File-Based Vulnerability Assessment timeout")},
            {QStringLiteral("id"), QStringLiteral("timeout_vulnerability_scanning")},
            {QStringLiteral("min"), 1},
            {QStringLiteral("max"), 60},
            {QStringLiteral("unit"), QStringLiteral("min")},
            {QStringLiteral("default_value"), 1},
        },
    };
}

// The formats the sanitization engine converts a type to, by its lower-case
// id.
std::optional<QVariant> sanitizationTargets(const QVariantMap& features, const QString& lowerId)
{
    auto found = features.constFind(lowerId);
    if (found == features.cend() && lowerId == HTML_TYPE)
        found = features.constFind(HTM_HTML_KEY);
    if (found == features.cend())
        return std::nullopt;
    return *found;
}

} // namespace corestatusprefs

EnginePrefs CoreStatusManager::getVulnerabilityPrefs() const
{
    std::shared_lock locker(m_vulnerabilityPrefsLock);
    return m_vulnerabilityPrefs;
}

EnginePrefs CoreStatusManager::getDsPrefs() const
{
    std::shared_lock locker(m_dsPrefsLock);
    return m_dsPrefs;
}

EnginePrefs CoreStatusManager::getDlpPrefs() const
{
    std::shared_lock locker(m_dlpPrefsLock);
    return m_dlpPrefs;
}

void CoreStatusManager::reloadEngineConfig(const QString& engineId)
{
    if (engineId.startsWith(corestatusprefs::DS_ENGINE_PREFIX))
        _handleDSConfig();
}

void CoreStatusManager::_handleVulnerConfig()
{
    const bool active = !getEngineStatus(VULNERABILITY_ENGINE).isEmpty();
    const EnginePrefs prefs{active, active ? corestatusprefs::vulnerabilityFields() : QVariantList(), {}};
    std::unique_lock locker(m_vulnerabilityPrefsLock);
    m_vulnerabilityPrefs = prefs;
}

// Of several active engines of a kind the first by store key serves; without
// one, the empty record stands in (no features, no preferences).
void CoreStatusManager::_handleDSConfig()
{
    const CoreEngineStatus sanitizer = getEngineStatus(DS_ENGINE).value(0);
    const CoreEngineStatus fileTypes = getEngineStatus(FILETYPE_ENGINE).value(0);

    EnginePrefs prefs;
    if (!sanitizer.prefSchema.isEmpty()) {
        const QVariant listed = jsonToMap(sanitizer.prefSchema).value(QStringLiteral("schema"));
        const QVariantList schema = listed.typeId() == QMetaType::QVariantList ? listed.toList() : QVariantList();
        if (Internal::isPrefValid(listToJson(schema), sanitizer.prefDefault, corestatusprefs::DS_ENGINE_ID,
                                  corestatusprefs::DS_ENGINE_NAME))
            prefs = {true, schema, jsonToMap(sanitizer.prefDefault)};
    }
    {
        std::unique_lock locker(m_dsPrefsLock);
        m_dsPrefs = prefs;
    }

    const QVariantMap features = jsonToMap(sanitizer.engineFeatures);
    const QVariantMap groups = jsonToMap(fileTypes.engineFeatures);
    QVariantList config;
    for (auto group = groups.cbegin(); group != groups.cend(); ++group) {
        const QVariantList conversions =
            enginefeatures::conversionsOf(enginefeatures::typesOf(group.value()), [&](const QString& lowerId) {
                return corestatusprefs::sanitizationTargets(features, lowerId);
            });
        if (conversions.isEmpty())
            continue;
        const QString description = group->toMap().value(enginefeatures::description()).toString();
        config.append(QVariantMap{{QStringLiteral("group"), description},
                                  {enginefeatures::typeId(), group.key()},
                                  {QStringLiteral("conversions"), conversions}});
    }
    publish(enginefeatures::dsConfigKey(), config);
}

void CoreStatusManager::_handleDLPConfig()
{
    const CoreEngineStatus dlp = getEngineStatus(DLP_ENGINE).value(0);
    const QStringList fileTypeIds = engineprefs::fileTypeIds(getEngineStatus(FILETYPE_ENGINE).value(0).engineFeatures);

    // Preferences that do not pass are dropped whole: nothing offered stays
    // with defaults of an engine that no longer backs them.
    EnginePrefs prefs;
    if (!dlp.prefSchema.isEmpty()) {
        TESK_LOG(Log::DEBUG, 4612, configLogCategory(), QStringLiteral("Found Wardex DLP, checking preferences"),
                 Log::createLogParameter(QStringLiteral("schema"), dlp.prefSchema),
                 Log::createLogParameter(QStringLiteral("defaults"), dlp.prefDefault));
        engineprefs::AdaptedPrefs adapted;
        if (!fileTypeIds.isEmpty() && engineprefs::isBareFieldList(dlp.prefSchema) && !dlp.engineFeatures.isEmpty())
            adapted = engineprefs::adaptDlpPrefs(dlp.prefSchema, dlp.prefDefault, dlp.engineFeatures, fileTypeIds);
        const QString schema = engineprefs::dlpSchemaText(adapted.schema, dlp.prefSchema);
        const QString defaults = engineprefs::dlpDefaultsText(adapted.defaults, dlp.prefDefault);
        if (Internal::isPrefValid(schema, defaults, engineprefs::dlpEngineId(), engineprefs::dlpEngineName()))
            prefs = {true, jsonToList(schema), jsonToMap(defaults)};
    }
    std::unique_lock locker(m_dlpPrefsLock);
    m_dlpPrefs = prefs;
}

} // namespace tesk::core
