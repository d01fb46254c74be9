/*
 * Keeps the last reported status and a scan counter for each agent, and picks the agent for a task
 * from them. updateStatus() swaps in a new report and, still under the exclusive statusLock, runs
 * the handlers that derive preferences and mappings from the stored reports. Selection filters
 * agents by platform, issues and engines, and for scans then takes the shortest queue. Readers
 * share statusLock and hand out copies, while the atomic counters may change under the shared
 * lock. The private helpers that read agentStatuses directly expect the caller to hold the lock.
 */
#include "core/agents/agentpool.h"

#include "common/foundation/exception.h"
#include "common/foundation/log/logger.h"
#include "core/agents/agentpool_p.h"
#include "core/coreconstants.h"
#include "core/logcategory.h"
#include "core/agents/storeagentstatusblock.h"
#include "users/rulefeature.h"

#include <memory>
#include <mutex>

namespace tesk::core {

namespace {

const QString NO_AGENT = QStringLiteral("No available agent");
const QString NO_AGENT_FOR_PLATFORM = QStringLiteral("No available agent for the specific platform");
const QString TOO_BUSY = QStringLiteral("Server is too busy. Try again later.");
constexpr int SERVICE_UNAVAILABLE = 503;

// The copy callers get: it shares nothing with the stored message, which
// other threads go on reading.
protocol::AgentMsg_Status duplicateStatus(const protocol::AgentMsg_Status& status)
{
    protocol::AgentMsg_Status copy;
    copy.CopyFrom(status);
    return copy;
}

// An agent without a counter counts as idle. Looking it up with constFind() adds no entry, so this
// is fine under the shared lock.
int countOf(const QHash<QString, QAtomicInt>& counters, const QString& agentId)
{
    const auto it = counters.constFind(agentId);
    return it == counters.constEnd() ? 0 : it->loadAcquire();
}

// Counts only engines of the antivirus type whose id is not excluded; other engine types do not
// help to reach the required number.
int avEngineCount(const protocol::AgentMsg_Status& status, const QList<QString>& excludedEngines)
{
    int count = 0;
    for (const protocol::AgentMsg_Engine& engine : status.engine()) {
        if (engine.type() == agentpool::AV_ENGINE && !excludedEngines.contains(agentpool::text(engine.id())))
            ++count;
    }
    return count;
}

} // namespace

const QMap<protocol::AgentMsg_Issue_IssueSeverity, QString> AgentPool::severityToString = {
    {protocol::AgentMsg_Issue_IssueSeverity_WARNING, QStringLiteral("warning")},
    {protocol::AgentMsg_Issue_IssueSeverity_FATAL, QStringLiteral("fatal")},
};
// Has to stay above the set below, which is built from it: static members in one source file are
// initialized in the order of their definitions.
const QString AgentPool::QSTRING_NOT_AVAILABLE = QStringLiteral("Not available");
const QSet<QString> AgentPool::DEFAULT_EXTRACTION_SUPPORTED_TYPES = {QSTRING_NOT_AVAILABLE};
// Shown in place of the password switches when there are none; configRetainPassword() falls back
// to it.
const QVariantMap AgentPool::retainPasswordDefaultMap = {
    {QStringLiteral("type"), QStringLiteral("statictext")},
    {QStringLiteral("display_name"), QStringLiteral("No active Compression engine which supports encryption found")},
    {QStringLiteral("id"), QStringLiteral("unavailabletext_archive")},
};

// Both members start with their fallback values, so the getters return something meaningful before
// the first status arrives.
AgentPool::AgentPool()
    : retainPasswordSchema{retainPasswordDefaultMap}
    , extractionSupportedTypes(DEFAULT_EXTRACTION_SUPPORTED_TYPES)
{
}

AgentPool::~AgentPool() = default;

// The pool does not own the feature. Set it before the first updateStatus(): while there is none,
// publish() drops its values, and they are produced again only with the next status.
void AgentPool::setRuleFeature(rest::RuleFeature* feature)
{
    ruleFeature = feature;
}

// Takes ownership of status, which must not be null. The report is swapped into the store, not
// copied, and the derived data is rebuilt before the lock is released, so readers under statusLock
// never see a half-replaced status.
void AgentPool::updateStatus(QString agentId, protocol::AgentMsg_Status* status)
{
    // Declared before the lock and therefore destroyed after it: the old content that Swap()
    // leaves here is freed once other threads can go on.
    const std::unique_ptr<protocol::AgentMsg_Status> reported(status);
    std::unique_lock locker(statusLock);
    // Has to come before the swap; afterwards this object holds the previous status.
    logIssues(agentId, reported.get());
    auto stored = agentStatuses.find(agentId);
    if (stored == agentStatuses.end()) {
        // A new agent starts with an empty queue. A known agent keeps its counter, since its scans
        // go on across status reports.
        scanQueues.insert(agentId, QAtomicInt(0));
        stored = agentStatuses.insert(agentId, protocol::AgentMsg_Status());
    }
    stored->Swap(reported.get());

    // These read agentStatuses, so they have to follow the swap, and they rely on the lock held
    // here. They must not call methods that take statusLock.
    handleArchiveConfig();
    configRetainPassword();
    handleFGConfig();
    handleDLPConfig();
    TESK_LOG(Log::DUMP, 60, agentPoolLogCategory(), QStringLiteral("Status updated for agent"),
             Log::createLogParameter(QStringLiteral("agentId"), agentId));
}

void AgentPool::removeAgent(QString agentId)
{
    // The status and the counter go under one exclusive lock, so no reader sees one without the
    // other.
    std::unique_lock locker(statusLock);
    agentStatuses.remove(agentId);
    scanQueues.remove(agentId);
}

int AgentPool::size() const
{
    std::shared_lock locker(statusLock);
    return int(agentStatuses.size());
}

bool AgentPool::isAgentAvailable(const QString& agentId) const
{
    std::shared_lock locker(statusLock);
    return agentStatuses.contains(agentId);
}

// Copies each message while the lock is held. The result is a snapshot that later updates do not
// touch, but the cost grows with the number of agents.
QHash<QString, protocol::AgentMsg_Status> AgentPool::getStatus() const
{
    std::shared_lock locker(statusLock);
    QHash<QString, protocol::AgentMsg_Status> statuses;
    for (auto it = agentStatuses.cbegin(); it != agentStatuses.cend(); ++it)
        statuses.insert(it.key(), duplicateStatus(it.value()));
    return statuses;
}

// found must not be null. An unknown agent gives an empty message, which looks like an agent
// without engines, so callers have to check the flag.
protocol::AgentMsg_Status AgentPool::getStatusFor(QString agentId, bool* found) const
{
    std::shared_lock locker(statusLock);
    const auto it = agentStatuses.constFind(agentId);
    *found = it != agentStatuses.cend();
    return *found ? duplicateStatus(*it) : protocol::AgentMsg_Status();
}

// Adds delta to the agent's counter and returns the resulting count, creating the counter if there
// is none. A change that would go below 0 is not made: with count 0 and delta -1 the result is 0,
// with count 2 and delta 1 it is 3. A delta of 0 just reads.
int AgentPool::changeScanQueue(const QString& agentId, int delta)
{
    const auto change = [delta](QAtomicInt& counter) {
        // A failed testAndSetOrdered() writes the value it found into current, so the loop checks
        // the lower limit again with fresh data. On success current keeps the old value, which is
        // why delta is added once more for the result.
        int current = counter.loadAcquire();
        // A negative count would let the agent take more files than the
        // queue limit allows.
        while (current + delta >= 0 && !counter.testAndSetOrdered(current, current + delta, current)) {
        }
        return current + delta >= 0 ? current + delta : current;
    };
    {
        std::shared_lock locker(statusLock);
        // as_const selects the const lookup, which cannot detach the hash; changing the hash
        // itself is not allowed under a shared lock.
        const auto it = std::as_const(scanQueues).constFind(agentId);
        // The counters are atomic so that they may change under the read lock.
        if (it != scanQueues.cend())
            return change(const_cast<QAtomicInt&>(*it));
    }
    // The shared lock ended with the block above; asking for the exclusive one while holding it
    // would deadlock. Another thread may have added the counter in between, and operator[] then
    // finds it instead of adding a second one.
    std::unique_lock locker(statusLock);
    return change(scanQueues[agentId]);
}

void AgentPool::increaseScanQueue(const QString& agentId)
{
    changeScanQueue(agentId, 1);
}

void AgentPool::decreaseScanQueue(const QString& agentId)
{
    changeScanQueue(agentId, -1);
}

// Not const, because asking about an agent without a counter creates one with the value 0. The
// overload without arguments only reads.
int AgentPool::getScanQueueInformation(const QString& agentId)
{
    return changeScanQueue(agentId, 0);
}

QMap<QString, int> AgentPool::getScanQueueInformation() const
{
    std::shared_lock locker(statusLock);
    QMap<QString, int> counters;
    for (auto it = scanQueues.cbegin(); it != scanQueues.cend(); ++it)
        counters.insert(it.key(), it->loadAcquire());
    return counters;
}

// Applies the filters and then keeps only the agents with the most engines. The caller has to hold
// statusLock. An empty result means no agent passed, but if the reason is that every known agent
// has too few antivirus engines, it throws instead.
QSet<QString> AgentPool::selectCompatibleAgents(update::PackagePlatform platform, bool localOnly, bool checkIssues,
                                                bool checkAvEngines, int avEngineNumber,
                                                const QList<QString>& excludedEngines) const
{
    QSet<QString> selected;
    bool everyAgentLacksAvEngines = true;
    for (auto it = agentStatuses.cbegin(); it != agentStatuses.cend(); ++it) {
        const protocol::AgentMsg_Status& status = it.value();
        const bool enoughAvEngines = !checkAvEngines || avEngineCount(status, excludedEngines) >= avEngineNumber;
        // Worked out before the first continue so that it covers agents of other platforms too.
        // With checkAvEngines off it becomes false at the first agent.
        everyAgentLacksAvEngines = everyAgentLacksAvEngines && !enoughAvEngines;
        if (platform != update::PackagePlatform::any && !matchingPlatform(status, platform))
            continue;
        if (checkIssues && status.issue_size() > 0)
            continue;
        if (!enoughAvEngines)
            continue;
        if (!localOnly || StoreAgentStatusBlock::isAgentLocal(it.key()))
            selected.insert(it.key());
    }
    if (selected.isEmpty()) {
        // The flag starts out true and stays so without agents, hence the second test.
        if (everyAgentLacksAvEngines && !agentStatuses.isEmpty())
            throw RestException(SERVICE_UNAVAILABLE, TOO_FEW_AV_ENGINES);
        return selected;
    }

    // Counts engines of any type, not just antivirus. Agents with 5, 8 and 8 engines leave the two
    // with 8.
    int mostEngines = 0;
    for (const QString& agentId : std::as_const(selected))
        mostEngines = std::max(mostEngines, agentStatuses.value(agentId).engine_size());
    QSet<QString> best;
    for (const QString& agentId : std::as_const(selected)) {
        if (agentStatuses.value(agentId).engine_size() == mostEngines)
            best.insert(agentId);
    }
    return best;
}

// For tasks that are not scans: queue length and antivirus engines play no part, and any of the
// best equipped agents may be returned, since a QSet has no fixed order.
QString AgentPool::chooseAgent(update::PackagePlatform platform, bool checkIssues)
{
    std::shared_lock locker(statusLock);
    if (agentStatuses.isEmpty())
        throw Exception(NO_AGENT, 0);
    const QSet<QString> agents = selectCompatibleAgents(platform, false, checkIssues, false, 1, {});
    if (agents.isEmpty())
        throw Exception(NO_AGENT_FOR_PLATFORM, 0);
    return *agents.cbegin();
}

// Picks the candidate with the fewest scans. The counter is not raised here; increaseScanQueue()
// does that.
QString AgentPool::chooseAgentForScan(update::PackagePlatform platform, bool localOnly, int maxQueue,
                                      bool checkAvEngines, int avEngineNumber, const QList<QString>& excludedEngines)
{
    std::shared_lock locker(statusLock);
    if (agentStatuses.isEmpty())
        throw Exception(NO_AGENT, 0);
    const QSet<QString> agents =
        selectCompatibleAgents(platform, localOnly, false, checkAvEngines, avEngineNumber, excludedEngines);
    if (agents.isEmpty())
        throw Exception(NO_AGENT_FOR_PLATFORM, 0);

    // Reading the first element is valid because the empty set was ruled out above.
    auto it = agents.cbegin();
    QString best = *it;
    int bestCount = countOf(scanQueues, best);
    for (++it; it != agents.cend(); ++it) {
        const int count = countOf(scanQueues, *it);
        // On a tie a local agent wins. With counts of 3, 1 and 1, where the last agent is local,
        // the last one is chosen.
        if (count < bestCount || (count == bestCount && StoreAgentStatusBlock::isAgentLocal(*it))) {
            best = *it;
            bestCount = count;
        }
    }
    // The best count is the lowest, so if it reaches the limit the other candidates are full too.
    // With a limit of 10, a count of 9 is accepted and 10 is refused.
    if (bestCount >= maxQueue)
        throw RestException(SERVICE_UNAVAILABLE, TOO_BUSY);
    return best;
}

// Knows only Windows and not Windows. The value any would match only the agents without Windows
// here, so selectCompatibleAgents() tests for it first.
bool AgentPool::matchingPlatform(const protocol::AgentMsg_Status& status, update::PackagePlatform platform)
{
    const bool windowsAgent = status.os().find("Windows") != std::string::npos;
    return windowsAgent == (platform == update::PackagePlatform::windows);
}

// Decides by the suffix of the engine id: a system whose name lacks "Windows" takes both "_linux"
// and "_wine" packages. An id without a known suffix fits nowhere.
bool AgentPool::isEngineDeployable(const std::string& os, const QString& engineId)
{
    if (os.find("Windows") != std::string::npos)
        return engineId.endsWith(QLatin1String("_windows"));
    return engineId.endsWith(QLatin1String("_linux")) || engineId.endsWith(QLatin1String("_wine"));
}

bool AgentPool::isEngineActive(const QString& engineId, const QString& version) const
{
    return isPackageActive(engineId, version,
                           [](const protocol::AgentMsg_Engine& engine) { return engine.engine_version(); });
}

bool AgentPool::isDatabaseActive(const QString& engineId, const QString& version) const
{
    return isPackageActive(engineId, version,
                           [](const protocol::AgentMsg_Engine& engine) { return engine.database_version(); });
}

// True as soon as one agent has the engine in the wanted version. An empty version accepts any, so
// it asks only whether the engine is present. The extractor chooses whether engine or database
// versions are compared.
bool AgentPool::isPackageActive(const QString& engineId, const QString& version,
                                const std::function<std::string(const protocol::AgentMsg_Engine&)>& extractor) const
{
    const std::string id = engineId.toStdString();
    const std::string wanted = version.toStdString();
    std::shared_lock locker(statusLock);
    for (const protocol::AgentMsg_Status& status : agentStatuses) {
        for (const protocol::AgentMsg_Engine& engine : status.engine()) {
            if (engine.id() == id && (wanted.empty() || extractor(engine) == wanted))
                return true;
        }
    }
    return false;
}

// Edits the stored reports so that the engine disappears at once, without waiting for the agents.
// The next report of an agent replaces its whole status, including this change.
void AgentPool::removeDisabledEngineFromStatus(const QString& engineId)
{
    const std::string id = engineId.toStdString();
    std::unique_lock locker(statusLock);
    for (protocol::AgentMsg_Status& status : agentStatuses) {
        for (int i = 0; i < status.engine_size(); ++i) {
            if (status.engine(i).id() == id) {
                // Deleting shifts the later engines down by one, so the loop stops here; at most
                // one entry is removed from each status.
                status.mutable_engine()->DeleteSubrange(i, 1);
                break;
            }
        }
    }
}

QString AgentPool::severityAsString(const protocol::AgentMsg_Issue_IssueSeverity& severity)
{
    // A severity missing from the map gives an empty text.
    return severityToString.value(severity);
}

// Reads only its arguments, not the stored statuses. An engine issue with several descriptions
// gives one log entry for each, with the engine's data repeated.
void AgentPool::logIssues(const QString& agentId, const protocol::AgentMsg_Status* status) const
{
    for (const protocol::AgentMsg_Issue& issue : status->issue()) {
        TESK_LOG(Log::ERROR, 1050, agentPoolLogCategory(), QStringLiteral("Issue on agent"),
                 Log::createLogParameter(QStringLiteral("agent"), agentId),
                 Log::createLogParameter(QStringLiteral("severity"), severityAsString(issue.severity())),
                 Log::createLogParameter(QStringLiteral("description"), agentpool::text(issue.description())));
    }
    for (const protocol::AgentMsg_EngineIssue& engineIssue : status->engine_issue()) {
        const protocol::AgentMsg_Engine& engine = engineIssue.engine();
        for (const std::string& description : engineIssue.description()) {
            TESK_LOG(Log::ERROR, 1051, agentPoolLogCategory(), QStringLiteral("Engine issue on agent"),
                     Log::createLogParameter(QStringLiteral("agent"), agentId),
                     Log::createLogParameter(QStringLiteral("engine_id"), agentpool::text(engine.id())),
                     Log::createLogParameter(QStringLiteral("engine_name"), agentpool::text(engine.engine_name())),
                     Log::createLogParameter(QStringLiteral("version"), agentpool::text(engine.engine_version())),
                     Log::createLogParameter(QStringLiteral("description"), agentpool::text(description)));
        }
    }
}

void AgentPool::publish(const QString& key, const QVariant& value) const
{
    if (ruleFeature)
        ruleFeature->addMappingValue(key, value);
}

} // namespace tesk::core
