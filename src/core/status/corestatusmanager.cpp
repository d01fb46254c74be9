/*
 * Keeps the registry of engine statuses and engine issues, and answers which engines are online or
 * active. Ids go through engineIdToStoreId() before they serve as keys, so ids that differ only in
 * a number between underscores share one record. A status change is stored under the status lock;
 * after its release the preferences are handled and then the listeners are told. Statuses, issues
 * and dependency issues each have a lock of their own, while the scan queue length is an atomic
 * counter.
 */
#include "core/status/corestatusmanager.h"

#include "common/extension/ekmwire.h"
#include "common/foundation/exception.h"
#include "common/foundation/util/identifiers.h"
#include "core/status/corestatusmanager_p.h"
#include "users/rulefeature.h"

#include <QtCore/QRegularExpression>

#include <mutex>
#include <utility>

namespace tesk::core {

// A named namespace keeps these apart from other sources of a unity build.
namespace corestatus {

const QSet<QString> DEFAULT_EXTRACTION_SUPPORTED_TYPES = {QStringLiteral("Not available")};

// A severity without an entry here comes out of severityAsString() as an empty text, so a new enum
// value needs a line.
const QMap<int, QString> severityToString = {
    {CoreStatusManager::Fatal, QStringLiteral("fatal")},
    {CoreStatusManager::Warning, QStringLiteral("warning")},
};

constexpr int SERVICE_UNAVAILABLE = 503;

// Store keys of the engine ids seen so far, for the whole process: the scan
// path asks for the same few ids over and over.
struct StoreKeyMemo
{
    // Guards keys: shared for a lookup, exclusive for an insert.
    std::shared_mutex lock;
    QMap<QString, QString> keys;
};

// The local static is built on first use, which C++ makes thread-safe, so the memo is ready
// whichever thread or static initialiser asks first.
StoreKeyMemo& storeKeyMemo()
{
    static StoreKeyMemo memo;
    return memo;
}

} // namespace corestatus

// The id comes from the argument, not from the map. Conversions do not fail: a text that is no
// number gives 0. The initialisers follow the order in which the members are declared.
CoreEngineStatus::CoreEngineStatus(const QVariantMap& status, const QString& engineId)
    : id(engineId)
    , engineVersion(status.value(ekm::status::engineVersion()).toString())
    , engineName(status.value(ekm::status::engineName()).toString())
    , definitionTime(status.value(ekm::status::definitionTime()).toULongLong())
    , databaseVersion(status.value(ekm::status::databaseVersion()).toString())
    , databaseNativeVersion(status.value(ekm::status::databaseNativeVersion()).toString())
    , engineType(status.value(ekm::status::engineType()).toUInt())
    , prefSchema(status.value(ekm::status::prefSchema()).toString())
    , prefDefault(status.value(ekm::status::prefDefault()).toString())
    , encryptedSupportedTypes(status.value(ekm::status::encryptedSupportedTypes()).toList())
    , engineFeatures(status.value(ekm::status::engineFeatures()).toString())
    , signCount(status.value(ekm::status::signCount()).toString())
    , engineInterfaceVersion(status.value(ekm::status::engineInterfaceVersion()).toInt())
    , active(status.value(ekm::status::active()).toBool())
{
}

// The parameters hide the members of the same name, so code added to the body would see the
// moved-from parameters unless it used this->.
EngineIssues::EngineIssues(QString engineId, QString engineVersion, QVariantList messages)
    : engineId(std::move(engineId))
    , engineVersion(std::move(engineVersion))
    , id(generateDataId())
    , messages(std::move(messages))
{
}

// A field that only shows a text. The constructor puts it into both retain-password schemas, so
// neither is empty before the first status arrives.
const QVariantMap CoreStatusManager::retainPasswordDefault = {
    {QStringLiteral("type"), QStringLiteral("statictext")},
    {QStringLiteral("display_name"), QStringLiteral("No active Archive Compression engine which supports encryption found")},
    {QStringLiteral("id"), QStringLiteral("unavailabletext_archive")},
};

// Copies constants with static storage, so a manager must not be built during another source's
// static setup, when they may not exist yet.
CoreStatusManager::CoreStatusManager()
    : m_retainPasswordSchema{retainPasswordDefault}
    , m_extractionSupportedTypes(corestatus::DEFAULT_EXTRACTION_SUPPORTED_TYPES)
    , m_compressionRetainPasswordSchema{retainPasswordDefault}
{
}

CoreStatusManager::~CoreStatusManager() = default;

// Only stores the pointer. Values that publish() was given before this call were dropped and are
// not sent again.
void CoreStatusManager::setRuleFeature(rest::RuleFeature* feature)
{
    m_ruleFeature = feature;
}

void CoreStatusManager::addListener(CoreStatusListener* listener)
{
    const QList<QString> topics = listener->coreStatusRegisterFor();
    for (const QString& topic : topics) {
        m_listeners.insert(topic, listener);
        // Tells the listener at once, so one added late picks up the present state without waiting
        // for a change. It must be ready for this callback before addListener() returns.
        listener->coreStatusNotify(topic);
    }
}

void CoreStatusManager::_notifyAllListener(const QString& topic)
{
    // values() returns a separate list, so a listener added from within a callback does not
    // disturb the loop.
    const QList<CoreStatusListener*> listeners = m_listeners.values(topic);
    for (CoreStatusListener* listener : listeners)
        listener->coreStatusNotify(topic);
}

void CoreStatusManager::increaseScanQueue()
{
    ++m_scanQueue;
}

void CoreStatusManager::decreaseScanQueue()
{
    // Keeps the counter from going below 0, which getScanQueueInformation() would turn into a huge
    // unsigned number (-1 into 4294967295). A failed exchange reloads current and the test runs
    // again: with the counter at 1 and two calls at once, one stores 0 and the other sees 0 and
    // stops.
    qint32 current = m_scanQueue.load();
    while (current > 0 && !m_scanQueue.compare_exchange_weak(current, current - 1)) {
    }
}

quint32 CoreStatusManager::getScanQueueInformation() const
{
    return quint32(m_scanQueue.load());
}

// Turns a number or a star between underscores into "#": "av_1_linux" and "av_*_linux" both give
// "av_#_linux". An id without such a part is its own key. Matches do not overlap, so "a_1_2_b"
// gives "a_#_2_b".
QString CoreStatusManager::engineIdToStoreId(const QString& engineId)
{
    corestatus::StoreKeyMemo& memo = corestatus::storeKeyMemo();
    {
        // The inner block ends the shared lock before the exclusive one is taken below; a
        // std::shared_mutex cannot be upgraded, and holding both would deadlock.
        std::shared_lock locker(memo.lock);
        const auto known = std::as_const(memo.keys).constFind(engineId);
        if (known != memo.keys.cend())
            return *known;
    }
    // Built per call: a shared expression would be compiled lazily by
    // whichever thread comes first. The memo keeps this off the scan path.
    QString key = engineId;
    key.replace(QRegularExpression(QStringLiteral("_(\\d+|\\*)_")), QStringLiteral("_#_"));
    // Two threads may both miss and get here with the same id. They computed the same key, so the
    // second insert changes nothing.
    std::unique_lock locker(memo.lock);
    memo.keys.insert(engineId, key);
    return key;
}

// Returns a copy, so the caller may keep it after the lock is gone. found may be null; without it
// an unknown engine shows only as an empty record.
CoreEngineStatus CoreStatusManager::getEngineStatus(const QString& engineId, bool* found) const
{
    if (found)
        *found = false;
    const QString key = engineIdToStoreId(engineId);
    std::shared_lock locker(m_statusLock);
    const auto stored = m_engineStatus.constFind(key);
    if (stored == m_engineStatus.cend())
        return {};
    if (found)
        *found = true;
    return *stored;
}

QList<CoreEngineStatus> CoreStatusManager::getEngineStatus(quint32 engineType) const
{
    QList<CoreEngineStatus> matching;
    std::shared_lock locker(m_statusLock);
    for (const CoreEngineStatus& status : m_engineStatus) {
        if (status.engineType == engineType && status.active)
            matching.append(status);
    }
    return matching;
}

// Online means that a record is stored, active or not. The ids are those last reported, such as
// "av_3_linux", not the store keys.
QList<QString> CoreStatusManager::getOnlineEngineIds() const
{
    QList<QString> ids;
    std::shared_lock locker(m_statusLock);
    for (const CoreEngineStatus& status : m_engineStatus)
        ids.append(status.id);
    return ids;
}

QVariantMap CoreStatusManager::getOnlineEngines() const
{
    QVariantMap engines;
    std::shared_lock locker(m_statusLock);
    for (const CoreEngineStatus& status : m_engineStatus) {
        engines.insert(status.id, QVariantMap{{ekm::status::engineVersion(), status.engineVersion},
                                              {ekm::status::databaseVersion(), status.databaseVersion}});
    }
    return engines;
}

bool CoreStatusManager::isEngineOnline(const QString& engineId) const
{
    const QString key = engineIdToStoreId(engineId);
    std::shared_lock locker(m_statusLock);
    return m_engineStatus.contains(key);
}

bool CoreStatusManager::isEngineActive(const QString& engineId, const QString& version) const
{
    return _isPackageActive(engineId, version, [](const CoreEngineStatus& status) { return status.engineVersion; });
}

bool CoreStatusManager::isDatabaseActive(const QString& engineId, const QString& version) const
{
    return _isPackageActive(engineId, version, [](const CoreEngineStatus& status) { return status.databaseVersion; });
}

// An empty version asks for nothing and gives true, even for an unknown engine. Otherwise the
// engine must be stored and active, and the texts must be equal: "1.0" does not match "1.0.0".
// getter runs under the shared lock, so it must not call back into a method that takes that lock.
bool CoreStatusManager::_isPackageActive(const QString& engineId, const QString& version,
                                         const std::function<QString(const CoreEngineStatus&)>& getter) const
{
    if (version.isEmpty())
        return true;
    const QString key = engineIdToStoreId(engineId);
    std::shared_lock locker(m_statusLock);
    const auto stored = m_engineStatus.constFind(key);
    return stored != m_engineStatus.cend() && stored->active && getter(*stored) == version;
}

bool CoreStatusManager::isRunOnWindowsOs() const
{
    return false;
}

// Counts in a copied list, so the lock is not held meanwhile. An excluded id must equal the
// reported id exactly; store keys are not compared here.
int CoreStatusManager::countAvailableAvEngines(const QList<QString>& excludedEngineIds) const
{
    int available = 0;
    for (const CoreEngineStatus& status : getEngineStatus(AV_ENGINE)) {
        if (!excludedEngineIds.contains(status.id))
            ++available;
    }
    return available;
}

// Throws only when enforce is set and the count is below the minimum: 2 engines with a minimum of
// 3 give a 503, 3 engines pass.
void CoreStatusManager::checkCompatible(bool enforce, int minimumEngines,
                                        const QList<QString>& excludedEngineIds) const
{
    if (countAvailableAvEngines(excludedEngineIds) >= minimumEngines || !enforce)
        return;
    throw RestException(corestatus::SERVICE_UNAVAILABLE, TOO_FEW_AV_ENGINES);
}

// With an id, one record is replaced, read from the entry under that id within statusMap. With an
// empty id, statusMap is the complete picture: its keys are engine ids, and engines not in it are
// dropped.
void CoreStatusManager::setEngineStatus(const QString& engineId, const QVariantMap& statusMap)
{
    if (!engineId.isEmpty()) {
        const QString key = engineIdToStoreId(engineId);
        CoreEngineStatus status(statusMap.value(engineId).toMap(), engineId);
        std::unique_lock locker(m_statusLock);
        m_engineStatus.insert(key, std::move(status));
    } else {
        // Built before locking, so readers wait only for the swap. The old records end up in
        // replaced, which is destroyed after the later-declared locker and thus freed outside the
        // lock. If two ids share a store key, the later in key order wins.
        QMap<QString, CoreEngineStatus> replaced;
        for (auto entry = statusMap.cbegin(); entry != statusMap.cend(); ++entry)
            replaced.insert(engineIdToStoreId(entry.key()), CoreEngineStatus(entry.value().toMap(), entry.key()));
        std::unique_lock locker(m_statusLock);
        m_engineStatus.swap(replaced);
    }
    // Must run without the status lock: a listener may call a getter that takes it, and locking it
    // twice on one thread is undefined. Preferences come first, so listeners are called after they
    // have been handled.
    _handlePreferences();
    _notifyAllListener(SET_ENGINE_STATUS);
}

// Listeners are told even if no record was stored under the key.
void CoreStatusManager::removeEngineStatus(const QString& engineId)
{
    const QString key = engineIdToStoreId(engineId);
    {
        std::unique_lock locker(m_statusLock);
        m_engineStatus.remove(key);
    }
    _handlePreferences();
    _notifyAllListener(SET_ENGINE_STATUS);
}

void CoreStatusManager::addEngineIssue(const QString& engineId)
{
    if (engineId.isEmpty())
        return;
    // engineIdToStoreId() takes the memo's lock while this one is held. It takes no other lock, so
    // the nesting cannot form a cycle.
    std::unique_lock locker(m_issueLock);
    m_engineIssues.insert(engineIdToStoreId(engineId));
}

void CoreStatusManager::removeEngineIssue(const QString& engineId)
{
    if (engineId.isEmpty())
        return;
    std::unique_lock locker(m_issueLock);
    m_engineIssues.remove(engineIdToStoreId(engineId));
}

// The set holds store keys, so an engine id has to go through engineIdToStoreId() before it is
// looked up in it.
QSet<QString> CoreStatusManager::getEngineIssues() const
{
    std::shared_lock locker(m_issueLock);
    return m_engineIssues;
}

QString CoreStatusManager::severityAsString(IssueSeverity severity)
{
    return corestatus::severityToString.value(severity);
}

// Keeps one record per store key; a newer one replaces it. For an empty id, issues is not moved
// from.
void CoreStatusManager::addEngineDependencyIssue(const QString& engineId, EngineIssues&& issues)
{
    if (engineId.isEmpty())
        return;
    std::unique_lock locker(m_dependencyLock);
    m_dependencyIssues.insert(engineIdToStoreId(engineId), std::move(issues));
}

void CoreStatusManager::removeEngineDependencyIssue(const QString& engineId, const QString& version)
{
    if (engineId.isEmpty())
        return;
    std::unique_lock locker(m_dependencyLock);
    const QString key = engineIdToStoreId(engineId);
    const auto stored = std::as_const(m_dependencyIssues).constFind(key);
    // An empty version removes whatever is stored. Otherwise the version must match, so a removal
    // for 1.0 leaves a record made for 1.1 in place.
    if (stored == m_dependencyIssues.cend() || (!version.isEmpty() && stored->engineVersion != version))
        return;
    m_dependencyIssues.remove(key);
}

QMap<QString, EngineIssues> CoreStatusManager::getEngineDependencyIssues() const
{
    std::shared_lock locker(m_dependencyLock);
    return m_dependencyIssues;
}

void CoreStatusManager::_handlePreferences()
{
    _handleArchiveConfig();
    _handleRetainPasswordConfig();
    _handleVulnerConfig();
    _handleDSConfig();
    _handleDLPConfig();
    _handleFileTypeGroupConfig();
}

// Without a rule feature the value is dropped, not queued.
void CoreStatusManager::publish(const QString& key, const QVariant& value) const
{
    if (m_ruleFeature)
        m_ruleFeature->addMappingValue(key, value);
}

} // namespace tesk::core
