#pragma once

#include "core/coreconstants.h"
#include "core/status/coreenginestatus.h"
#include "core/status/corestatuslistener.h"
#include "core/status/statusconstants.h"

#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QMultiMap>
#include <QtCore/QObject>
#include <QtCore/QSet>
#include <QtCore/QString>
#include <QtCore/QVariant>

#include <atomic>
#include <functional>
#include <shared_mutex>

namespace tesk::rest {
class RuleFeature;
}

namespace tesk::core {

// The core's live registry of the engines the engine kernel reports: one
// status record per engine, all versions of an engine sharing one entry
// under its store key (engineIdToStoreId), the engines with installation
// issues, the dependency issues of each engine, the counter of the core's
// queued scan requests, and the data derived from the records for the
// workflow configuration (extractable types, archive conversions,
// file-type groups and sanitization conversions published to the rule
// feature, the retain-password schemas, and the checked preferences of the
// vulnerability, sanitization and DLP engines). Of several engines of one
// kind the derived data comes from the one the blocks give that kind's work:
// the first active one in store-key order.
//
// Threads: setRuleFeature() and addListener() only during start-up, before
// any engine status arrives; everything else from any thread. Each member
// group has its own lock, readers get copies, and no lock is held while
// another service or a listener is called. The derived data is rebuilt
// after the records change, on the thread that changed them, so readers may
// briefly see new records with the previous derived data. The rule feature
// and the listeners are not owned. checkCompatible() throws; the feeding
// operations and reloadEngineConfig() let through an exception other than a
// tesk::Exception that the schema configuration raises while it checks an
// engine's preferences (the derived data after it is then not rebuilt).
class CoreStatusManager : public QObject
{
    Q_OBJECT

public:
    enum IssueSeverity { Fatal = 0, Warning = 1 };

    // Both retain-password schemas while no compression engine can keep the
    // password of a known file type.
    static const QVariantMap retainPasswordDefault;

    CoreStatusManager();
    ~CoreStatusManager() override;

    void setRuleFeature(rest::RuleFeature* feature);
    // Files the listener under each topic it follows, ahead of those already
    // there, and notifies it of each topic at once, in its order.
    void addListener(CoreStatusListener* listener);

    // The counter of queued scan requests; it never goes below 0.
    void increaseScanQueue();
    void decreaseScanQueue();
    quint32 getScanQueueInformation() const;

    // The id with every "_<digits>_" and "_*_" replaced by "_#_", scanning
    // left to right (a_1_2_b gives a_#_2_b); remembered for the process.
    static QString engineIdToStoreId(const QString& engineId);

    // The record of the engine (any version); the empty record with *found
    // false when there is none.
    CoreEngineStatus getEngineStatus(const QString& engineId, bool* found = nullptr) const;
    // The active records of that type, in store-key order.
    QList<CoreEngineStatus> getEngineStatus(quint32 engineType) const;
    // The id of every record, active or not, in store-key order.
    QList<QString> getOnlineEngineIds() const;
    // Record id -> {"engine_version", "database_version"}.
    QVariantMap getOnlineEngines() const;
    bool isEngineOnline(const QString& engineId) const;
    // True for an empty version; otherwise whether the engine's record is
    // active and has exactly that engine (database) version.
    bool isEngineActive(const QString& engineId, const QString& version) const;
    bool isDatabaseActive(const QString& engineId, const QString& version) const;
    bool isRunOnWindowsOs() const;
    // The active anti-malware engines whose ids are not among the excluded
    // (whole ids, case-sensitive).
    int countAvailableAvEngines(const QList<QString>& excludedEngineIds) const;
    // Throws tesk::RestException 503 TOO_FEW_AV_ENGINES when enforce is set
    // and fewer than minimumEngines active anti-malware engines remain
    // outside excludedEngineIds.
    void checkCompatible(bool enforce, int minimumEngines, const QList<QString>& excludedEngineIds) const;

    // statusMap maps engine ids to their status maps. With an id, stores the
    // record of that id's entry (an empty one when it has none); with an
    // empty id, replaces every record by those of the map's entries (a later
    // key wins a shared store key). Then rebuilds the derived data and
    // notifies SET_ENGINE_STATUS.
    void setEngineStatus(const QString& engineId, const QVariantMap& statusMap);
    // Drops the engine's record, if any, then rebuilds and notifies as above.
    void removeEngineStatus(const QString& engineId);
    // For an id beginning with "ds_" (case-sensitive) rebuilds the
    // sanitization preferences and "DS_CONFIG" alone; notifies nobody. Any
    // other id does nothing.
    void reloadEngineConfig(const QString& engineId);

    // Engines with installation issues, by store key; empty ids are ignored.
    void addEngineIssue(const QString& engineId);
    void removeEngineIssue(const QString& engineId);
    QSet<QString> getEngineIssues() const;
    // "fatal", "warning"; empty for another value.
    static QString severityAsString(IssueSeverity severity);

    // Dependency issues by store key, one record per engine; empty ids are
    // ignored. An empty version removes the engine's record, another only a
    // record of that engine version.
    void addEngineDependencyIssue(const QString& engineId, EngineIssues&& issues);
    void removeEngineDependencyIssue(const QString& engineId, const QString& version);
    QMap<QString, EngineIssues> getEngineDependencyIssues() const;

    // Document types, respectively archive types, whose password the
    // compression engine can keep: bool fields of the schema configuration
    // under a statictext heading, or {retainPasswordDefault}.
    QVariantList getRetainPasswordSchema() const;
    QVariantList getCompressionRetainPasswordSchema() const;
    // The types the archive engine extracts, lower case; {"Not available"}
    // until an archive engine reports features.
    QSet<QString> getExtractionSupportedTypes() const;

    // What the workflow configuration may offer for each kind of engine,
    // from the first active engine of the kind by store key. Vulnerability:
    // two fixed fields, valid while such an engine is active. Sanitization:
    // the "schema" list of the engine's schema object and its defaults; DLP:
    // the engine's fields fitted to the online file types, the watermark text
    // defaulting to a text template; each valid only when a schema
    // configuration accepts them, and otherwise empty.
    EnginePrefs getVulnerabilityPrefs() const;
    EnginePrefs getDsPrefs() const;
    EnginePrefs getDlpPrefs() const;

    // Whether some compression engine reports features; logged when not.
    bool isArchiveSanitizationAvailable() const;
    // The conversions of an engine's "compression_support": source type ->
    // target types.
    static QVariantMap getArchiveDSConversions(const QVariantMap& features);
    // The lower-case "extraction_support" of an archive engine's features;
    // empty without such a list.
    static QSet<QString> getExtractionSupportedTypes(const QVariantMap& features);

private:
    friend class CoreStatusManagerTestAccess;

    bool _isPackageActive(const QString& engineId, const QString& version,
                          const std::function<QString(const CoreEngineStatus&)>& getter) const;
    void _notifyAllListener(const QString& topic);
    // Rebuilds every piece of derived data, one after the other.
    void _handlePreferences();
    void _handleArchiveConfig();
    void _handleRetainPasswordConfig();
    void _handleVulnerConfig();
    void _handleDSConfig();
    void _handleDLPConfig();
    void _handleFileTypeGroupConfig();
    void publish(const QString& key, const QVariant& value) const;

    std::atomic<qint32> m_scanQueue{0};

    mutable std::shared_mutex m_statusLock;
    QMap<QString, CoreEngineStatus> m_engineStatus;

    mutable std::shared_mutex m_issueLock;
    QSet<QString> m_engineIssues;

    rest::RuleFeature* m_ruleFeature = nullptr;

    mutable std::shared_mutex m_vulnerabilityPrefsLock;
    EnginePrefs m_vulnerabilityPrefs;

    mutable std::shared_mutex m_dsPrefsLock;
    EnginePrefs m_dsPrefs;

    mutable std::shared_mutex m_dlpPrefsLock;
    EnginePrefs m_dlpPrefs;

    mutable std::shared_mutex m_retainPasswordLock;
    QVariantList m_retainPasswordSchema;

    mutable std::shared_mutex m_extractionTypesLock;
    QSet<QString> m_extractionSupportedTypes;

    QMultiMap<QString, CoreStatusListener*> m_listeners;

    mutable std::shared_mutex m_compressionRetainPasswordLock;
    QVariantList m_compressionRetainPasswordSchema;

    mutable std::shared_mutex m_dependencyLock;
    QMap<QString, EngineIssues> m_dependencyIssues;
};

} // namespace tesk::core
