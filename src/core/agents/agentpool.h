#pragma once

#include "AgentMsg.pb.h"
#include "update/packageplatform.h"

#include <QtCore/QAtomicInt>
#include <QtCore/QHash>
#include <QtCore/QMap>
#include <QtCore/QObject>
#include <QtCore/QSet>
#include <QtCore/QString>
#include <QtCore/QVariant>

#include <functional>
#include <shared_mutex>
#include <string>
#include <utility>

namespace tesk::rest {
class RuleFeature;
}

namespace tesk::core {

// The agents that report to the core: the last status message of each, its
// scan-queue counter, and the engine preference data derived from the
// engines all agents report (file-type groups and compression conversions
// published to the rule feature, extractable types, the retain-password
// schema, the DLP preferences).
//
// An agent is known from its first status until removeAgent(). Every
// operation runs on the caller's thread and may be called from any thread.
// One read/write lock guards the statuses, counters and extractable types;
// the DLP preferences and the retain-password schema have a lock each,
// taken only after the first one. Statuses handed out are independent
// copies.
class AgentPool : public QObject
{
    Q_OBJECT

public:
    struct DlpPrefs
    {
        bool valid = false;
        QVariantList schema;
        QVariantMap defaults;
    };

    static const QString QSTRING_NOT_AVAILABLE;
    // The extractable types until an archive engine reports its own.
    static const QSet<QString> DEFAULT_EXTRACTION_SUPPORTED_TYPES;
    // The retain-password schema while no archive engine can handle
    // encrypted files of a known type.
    static const QVariantMap retainPasswordDefaultMap;

    AgentPool();
    ~AgentPool() override;

    // The rule feature (not owned) that receives the mapping values; without
    // one nothing is published. Set before statuses arrive.
    void setRuleFeature(rest::RuleFeature* feature);

    // Logs the status's issues, stores the status (the pool takes it over;
    // the agent's counter starts at 0 with its first status and is kept
    // afterwards) and rebuilds the preference data from all agents.
    void updateStatus(QString agentId, protocol::AgentMsg_Status* status);
    // Forgets the agent and its counter; the preference data stays.
    void removeAgent(QString agentId);
    int size() const;
    bool isAgentAvailable(const QString& agentId) const;
    QHash<QString, protocol::AgentMsg_Status> getStatus() const;
    // The agent's status with *found true; an empty status with *found false
    // for an agent the pool does not hold.
    virtual protocol::AgentMsg_Status getStatusFor(QString agentId, bool* found) const;

    // Counters of files in the agents' scan queues; a missing counter is
    // created at 0 first. A counter never goes below 0.
    void increaseScanQueue(const QString& agentId);
    void decreaseScanQueue(const QString& agentId);
    int getScanQueueInformation(const QString& agentId);
    QMap<QString, int> getScanQueueInformation() const;

    // An agent for work on the platform: among those that match it (and,
    // with checkIssues, report no issue), one with the most engines. Throws
    // tesk::Exception "No available agent" when no agent is known and "No
    // available agent for the specific platform" when none fits.
    virtual QString chooseAgent(update::PackagePlatform platform, bool checkIssues);
    // The agent to scan a file: among the agents that match the platform
    // (local ones only with localOnly) and, with checkAvEngines, run at least
    // avEngineNumber anti-malware engines outside excludedEngines, one with
    // the most engines, then the shortest queue (a local agent wins a tie).
    // Throws as chooseAgent(), and tesk::RestException 503 when every agent
    // lacks anti-malware engines or the chosen queue holds maxQueue files.
    virtual QString chooseAgentForScan(update::PackagePlatform platform, bool localOnly, int maxQueue,
                                       bool checkAvEngines, int avEngineNumber,
                                       const QList<QString>& excludedEngines);

    // Whether the agent's operating system ("Windows" in its os text, exact
    // case) is Windows exactly when the platform is.
    static bool matchingPlatform(const protocol::AgentMsg_Status& status, update::PackagePlatform platform);
    // Whether an engine package with that id can go to an agent with that
    // os text: "_windows" packages to Windows, "_linux" and "_wine" ones
    // elsewhere.
    static bool isEngineDeployable(const std::string& os, const QString& engineId);
    // Whether some agent runs the engine, respectively its database, in that
    // version; an empty version matches any.
    bool isEngineActive(const QString& engineId, const QString& version) const;
    bool isDatabaseActive(const QString& engineId, const QString& version) const;
    bool isPackageActive(const QString& engineId, const QString& version,
                         const std::function<std::string(const protocol::AgentMsg_Engine&)>& extractor) const;
    // Drops the first engine with that id from every agent's status.
    void removeDisabledEngineFromStatus(const QString& engineId);
    // "warning", "fatal"; empty for another value.
    static QString severityAsString(const protocol::AgentMsg_Issue_IssueSeverity& severity);

    // The types the archive engines can extract.
    QSet<QString> getExtractionSupportedTypes() const;
    // The lower-cased "extraction_support" of an archive engine's features;
    // {"Not available"} without such a list.
    static QSet<QString> getExtractionSupportedTypes(const QVariantMap& features);
    // The "compression_support" of an archive engine's features as a map of
    // source type to target types: a {"from", "to"} pair maps every source
    // to all targets; another map is taken as it is.
    static QVariantMap getArchiveDSConversions(const QVariantMap& features);
    QVariantList getRetainPasswordSchema() const;
    // The largest CVE count and the largest hash count the vulnerability
    // engines report, in that order.
    std::pair<quint64, quint64> getVulnerabilityStats() const;
    // Whether the agent reports an archive engine with features; false, and
    // logged, for an unknown agent too.
    bool isArchiveSanitizationAvailable(const QString& agentId) const;

    // Whether the DLP engine's preference schema (a JSON array of fields)
    // and defaults (a JSON object) load into a schema configuration; the
    // reason is logged when not.
    static bool isPrefValid(const std::string& schema, std::string defaults, const QString& engineId,
                            const QString& engineName);
    DlpPrefs getDLPPrefs() const;

private:
    // The preference handlers: statusLock is held for writing.
    void handleArchiveConfig();
    void configRetainPassword();
    void handleFGConfig();
    void handleDLPConfig();

    // The agents that pass the filters and report the most engines; throws
    // the 503 when every agent lacks anti-malware engines. statusLock held.
    QSet<QString> selectCompatibleAgents(update::PackagePlatform platform, bool localOnly, bool checkIssues,
                                         bool checkAvEngines, int avEngineNumber,
                                         const QList<QString>& excludedEngines) const;
    void logIssues(const QString& agentId, const protocol::AgentMsg_Status* status) const;
    // The counter's value after adding delta (never below 0), created at 0
    // when missing.
    int changeScanQueue(const QString& agentId, int delta);
    void publish(const QString& key, const QVariant& value) const;

    static const QMap<protocol::AgentMsg_Issue_IssueSeverity, QString> severityToString;

    // Qt's own locks are invisible to ThreadSanitizer; these are not.
    mutable std::shared_mutex statusLock;
    QHash<QString, protocol::AgentMsg_Status> agentStatuses;
    QHash<QString, QAtomicInt> scanQueues;
    rest::RuleFeature* ruleFeature = nullptr;
    mutable std::shared_mutex dlpPrefsLock;
    DlpPrefs dlpPrefs;
    mutable std::shared_mutex retainPasswordLock;
    QVariantList retainPasswordSchema;
    QSet<QString> extractionSupportedTypes;
};

} // namespace tesk::core
