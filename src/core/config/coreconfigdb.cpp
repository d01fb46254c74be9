#include "core/config/coreconfigdb.h"

#include "common/extension/extensionmanager.h"
#include "common/foundation/exception.h"
#include "common/foundation/serviceregistry.h"
#include "common/foundation/util/jsonutils.h"
#include "core/config/coreconfigloader.h"
#include "core/config/coreconfigpaths.h"
#include "core/config/corecertsvalidator.h"
#include "core/config/coreimages.h"
#include "core/config/coreroles.h"
#include "core/config/dbmode.h"
#include "core/outbound/outboundsettings.h"
#include "core/proxy/proxyvalidator.h"
#include "core/scandb/scandb.h"
#include "core/skiplist/skiplist.h"
#include "core/status/statusconstants.h"
#include "core/storage/dlpstorage.h"
#include "core/storage/quarantine.h"
#include "core/storage/sanitizedstorage.h"
#include "core/syncscan/syncfilescantimeoutlistener.h"
#include "core/webhook/webhookretrylistener.h"
#include "rest/baseconfig.h"
#include "rest/certmanager.h"
#include "rest/cloudvalidator.h"
#include "rest/externalitemvalidator.h"
#include "rest/healthcheckvalidator.h"
#include "rest/integersettingvalidators.h"
#include "rest/reportingvalidators.h"
#include "rest/skiplistvalidator.h"
#include "rest/syncfilescanvalidator.h"
#include "rest/updatevalidators.h"
#include "rest/webhookvalidator.h"
#include "users/entityfeatures.h"
#include "users/rolefeature.h"
#include "users/rulefeature.h"
#include "users/userdirectoryfeature.h"
#include "users/userfeature.h"

#include <QtCore/QDir>
#include <QtCore/QVariantList>

#include <memory>
#include <utility>

namespace tesk::core {

namespace {

// The entry of the data directory that receives update packages to import.
const QString UPDATE_PICKUP_FOLDER = QStringLiteral("update_autoadd");

// The default settings of the core's paths, in the order they are written:
// literal texts are stored as written, blanks included; the others as
// compact JSON. "/admin/config/password" and "/admin/config/scan" are the
// generic store's, which writes them first.
QList<std::pair<QString, QString>> defaultSettings(DbModeType mode, const QString& dataDirectory)
{
    const QString cleanup672 = QStringLiteral("{ \"cleanuprange\": 672 }");
    // The sandbox and the cloud offload quarantined files alike, under their own prefix.
    const auto offloading = [](const QString& prefix) {
        return mapToJson({{prefix + QStringLiteral("quarantine_files"), false},
                          {prefix + QStringLiteral("quarantine_send_freq"), 60},
                          {prefix + QStringLiteral("query_freq"), 60}});
    };
    const QVariantMap emptyMap;
    const QString none;
    return {
        {SCAN_HISTORY_CONFIG_PATH, cleanup672},
        {QUARANTINE_CONFIG_PATH, cleanup672},
        {STAT_SETTING_CONFIG_PATH, QStringLiteral("{ \"cleanuprange\": 4380 }")},
        {SANITIZE_CONFIG_PATH, mapToJson({{QStringLiteral("maxage"), 240}})},
        {DLP_CONFIG_PATH, mapToJson({{QStringLiteral("maxage"), 240}})},
        {UPDATE_CONFIG_PATH,
         mapToJson({{QStringLiteral("autoupdateperiod"), 240},
                    {QStringLiteral("source"), QStringLiteral("internet")},
                    {QStringLiteral("pickupfolder"), QDir(dataDirectory).absoluteFilePath(UPDATE_PICKUP_FOLDER)},
                    // Cores that share a database share the pick-up folder too: one
                    // must not delete a package before the others have imported it.
                    {rest::UPDATE_DELETE_AFTER_IMPORT_KEY, !isSharedDbMode(mode)},
                    {QStringLiteral("disabledupdate"), QVariantList()},
                    {update::SKIP_ENGINE_DEPENDENCY_KEY, false}})},
        {UPDATE_URL_CONFIG_PATH, mapToJson({{rest::UPDATE_URL_KEY, none}})},
        {SKIP_CONFIGURATION_KEY,
         mapToJson({{QStringLiteral("skip"), emptyMap},
                    {QStringLiteral("whitelist"), emptyMap},
                    {QStringLiteral("blacklist"), emptyMap}})},
        {SANDBOX_CONFIG_PATH, offloading(QStringLiteral("sandbox_"))},
        {CLOUD_CONFIG_PATH, offloading(QStringLiteral("cloud_"))},
        {DIAGNOSTICS_CONFIG_PATH, mapToJson({{QStringLiteral("reporting"), true}})},
        {STATISTIC_CONFIG_PATH,
         mapToJson({{QStringLiteral("reporting"), false},
                    {QStringLiteral("time"), QStringLiteral("3:00")},
                    {QStringLiteral("report_info_enable"),
                     QVariantMap{{QStringLiteral("files_scanned_info"), true},
                                 {QStringLiteral("cdr_info"), true},
                                 {QStringLiteral("dlp_info"), true},
                                 {QStringLiteral("vul_info"), true},
                                 {QStringLiteral("node_info"), true}}}})},
        {EMAIL_CONFIG_PATH,
         mapToJson({{QStringLiteral("username"), none},
                    {QStringLiteral("password"), none},
                    {QStringLiteral("server"), none},
                    {QStringLiteral("port"), 0},
                    {QStringLiteral("authmethod"), 0},
                    {QStringLiteral("connectiontype"), 0}})},
        {WEBHOOK_CONFIG_PATH,
         mapToJson({{rest::KEY_MAX_RETRY_TIME, 3},
                    {rest::KEY_DELAY_DURATION, 1000},
                    {rest::KEY_DELAY_PROGRESSION, 1000},
                    {rest::KEY_TRANSFER_TIMEOUT, 30000}})},
        {PROXY_CONFIG_PATH, mapToJson({{QStringLiteral("enabled"), false}})},
        {OUTBOUND_CONFIG_PATH,
         mapToJson({{OUTBOUND_DOWNLOADS_KEY, QVariantList()},
                    {OUTBOUND_WEBHOOKS_KEY, QVariantList()},
                    {OUTBOUND_SOURCES_KEY, QVariantList()}})},
        {LOGO_PDF_CONFIG_PATH,
         mapToJson({{QStringLiteral("type"), QStringLiteral("default")},
                    {QStringLiteral("filepath"), DEFAULT_LOGO_PDF_RESOURCE}})},
        {SYNC_FILE_SCAN_CONFIG_PATH,
         mapToJson({{QStringLiteral("timeout"), SyncFileScanTimeoutListener::getDefaultTimeout()}})},
        {HEALTHCHECK_CONFIGURATION_KEY, QStringLiteral("{}")},
    };
}

// The service of type T in the registry; throws when there is none.
template<typename T>
T* requiredService(ServiceRegistry* registry, const char* name)
{
    T* service = registry ? registry->get<T>() : nullptr;
    if (!service)
        throw Exception(QStringLiteral("Cannot start the configuration database: the %1 is not registered")
                            .arg(QLatin1String(name)),
                        0);
    return service;
}

} // namespace

CoreConfigDb::CoreConfigDb(const QString& dataDirectory, audit::AuditLog* auditLog, rest::CertManager* certManager)
    : ConfigDb(auditLog, certManager)
    , m_dataDirectory(dataDirectory)
{
}

CoreConfigDb::~CoreConfigDb() = default;

void CoreConfigDb::init(ServiceRegistry* registry, schemaconfig::SchemaConfig* schemaConfig)
{
    auto* extensions = requiredService<Extension::ExtensionManager>(registry, "extension manager");
    auto* loader = requiredService<CoreConfigLoader>(registry, "core configuration loader");
    if (!schemaConfig)
        throw Exception(QStringLiteral("Cannot start the configuration database: no schema configuration"), 0);

    // Also registers the password policy's validator and writes the defaults
    // of the password policy and the scan queue's capacity.
    ConfigDb::init(extensions);
    rest::registerEntityFeatureTypes(*this);

    addValidator(SCAN_HISTORY_CONFIG_PATH, new rest::ScanHistoryValidator);
    addValidator(QUARANTINE_CONFIG_PATH, new rest::QuarantineCleanupValidator);
    addValidator(UPDATE_CONFIG_PATH, new rest::UpdateValidator);
    addValidator(UPDATE_URL_CONFIG_PATH, new rest::UpdateUrlValidator);
    addValidator(SCAN_CONFIGURATION_KEY, new rest::ScanValidator);
    addValidator(SANITIZE_CONFIG_PATH, new rest::SanitizeValidator);
    addValidator(DLP_CONFIG_PATH, new rest::DLPValidator);
    addValidator(rest::EXTERNAL_ACTIONS_CONFIG_PATH, new rest::ExternalActionsValidator(this));
    addValidator(rest::EXTERNAL_SCANNERS_CONFIG_PATH, new rest::ExternalScannersValidator(this));
    addValidator(SKIP_CONFIGURATION_KEY, new rest::SkiplistValidator(this));
    addValidator(CLOUD_CONFIG_PATH, new rest::CloudValidator);
    addValidator(DIAGNOSTICS_CONFIG_PATH, new rest::DiagnosticsDataValidator);
    addValidator(STATISTIC_CONFIG_PATH, new rest::StatisticDataValidator);
    addValidator(EMAIL_CONFIG_PATH, new rest::EmailServerValidator);
    addValidator(WEBHOOK_CONFIG_PATH, new rest::WebhookValidator);
    addValidator(PROXY_CONFIG_PATH, new rest::ProxyValidator);
    addValidator(OUTBOUND_CONFIG_PATH, new OutboundSettingsValidator);
    addValidator(STAT_SETTING_CONFIG_PATH, new rest::WarehouseValidator);
    addValidator(SYNC_FILE_SCAN_CONFIG_PATH, new rest::SyncFileScanValidator);
    addValidator(HEALTHCHECK_CONFIGURATION_KEY, new rest::HealthCheckValidator(this));

    // The default logo names an embedded image.
    initCoreImages();
    for (const auto& [path, text] : defaultSettings(dbModeType(loader->getDBMode()), m_dataDirectory))
        setDefaultConfiguration(path, text);

    auto roles = std::make_unique<rest::RoleFeature>(registry, coreRoleSetup());
    auto rules = std::make_unique<rest::RuleFeature>(registry, schemaConfig);
    roles->setDeleteValidator(roleDeleteGuard(rules.get()));
    // Replaces the generic validator, which the store deletes.
    addValidator(rest::CERTS_CONFIG_PATH, new CoreCertsValidator(rules.get(), baseConfig()));
    auto directories = std::make_unique<rest::UserDirectoryFeature>(registry, m_dataDirectory);
    auto users = std::make_unique<rest::UserFeature>(registry, loader->defaultAdminEmail());

    // The store takes them all over at once, also when one fails to start.
    setFeatures({{qMetaTypeId<rest::RoleFeature*>(), roles.release()},
                 {qMetaTypeId<rest::UserDirectoryFeature*>(), directories.release()},
                 {qMetaTypeId<rest::UserFeature*>(), users.release()},
                 {qMetaTypeId<rest::RuleFeature*>(), rules.release()}});
}

} // namespace tesk::core
