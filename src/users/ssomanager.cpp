/*
 * Holds the one active connector and routes the login flow through it. Changes are serialised by
 * one mutex and always take the old connector down before a new one is made, while a second mutex
 * covers just the pointer, so logins do not wait for a change in progress. A login stores the
 * requested page under the attempt's id, from which it is later taken once. The kept sessions have
 * a mutex of their own and are spared when a change ends the others.
 */
#include "users/ssomanager.h"

#include "common/extension/authwire.h"
#include "common/foundation/log/logger.h"
#include "common/foundation/serviceregistry.h"
#include "rest/configdb.h"
#include "rest/userdirectorykeys.h"
#include "users/logcategory.h"
#include "users/ssoconnector.h"
#include "users/ssolog.h"
#include "users/userdirectoryfeature.h"
#include "users/usermanager.h"

#include <QtCore/QMutexLocker>

namespace tesk::rest {

namespace {

const QString NOT_READY = QStringLiteral("NOT_READY");
const QString NOROLE_MATCHED = QStringLiteral("NOROLE_MATCHED");

void logDirectory(int id, const QString& message, const UserDirectory& directory)
{
    TESK_LOG(Log::INFO, id, ssoLogCategory(), message, Log::createLogParameter(QStringLiteral("directory"), directory.name));
}

// Null when the registry, the configuration store or the feature is missing, so callers need a
// single test; qobject_cast passes a null through.
UserDirectoryFeature* directoryFeature(ServiceRegistry* registry)
{
    const ConfigDb* configDb = registry ? registry->get<ConfigDb>() : nullptr;
    return configDb ? qobject_cast<UserDirectoryFeature*>(configDb->selectConfigFeature(DIRECTORY)) : nullptr;
}

} // namespace

SsoManager::SsoManager(ServiceRegistry* registry)
    : registry(registry)
{
}

SsoManager::~SsoManager() = default;

std::shared_ptr<SsoConnector> SsoManager::connector() const
{
    // The copy made under the lock keeps the connector alive for the caller even if another thread
    // replaces it straight afterwards.
    QMutexLocker lock(&connectorMutex);
    return activeConnector;
}

void SsoManager::setConnector(std::shared_ptr<SsoConnector> connector)
{
    QMutexLocker lock(&connectorMutex);
    activeConnector.swap(connector);
    // The one dropped here is released after the lock, by the last holder.
}

void SsoManager::init()
{
    UserDirectoryFeature* directories = directoryFeature(registry);
    UserDirectory directory;
    // The result is dropped: if the connector cannot be set up, single sign-on just stays off.
    if (directories && directories->getActiveSsoDirectory(directory))
        activate(directory);
}

void SsoManager::deactivate(bool disable)
{
    // QMutex is not recursive. activate() and update() already hold this one, so they must call
    // deactivateInTurn(); calling deactivate() from them would deadlock.
    QMutexLocker turn(&changeMutex);
    deactivateInTurn(disable);
}

// The caller must hold changeMutex. Without an active connector only the page map is cleared.
void SsoManager::deactivateInTurn(bool disable)
{
    const std::shared_ptr<SsoConnector> active = connector();
    if (active) {
        const quint64 id = active->dirIdx();
        // Runs without connectorMutex, so ready() or login() on another thread is not held up by
        // the tear-down and may still get this connector until the next line.
        active->teardown();
        setConnector(nullptr);
        UserDirectoryFeature* directories = disable ? directoryFeature(registry) : nullptr;
        if (directories) {
            // Not handed back here: this manager made the change.
            QString ignored;
            directories->modifyDirectoryWithSsoPostProcess(id, {{directorykey::ENABLED, false}}, ignored, false);
        }
    }
    pageMap.clear();
}

bool SsoManager::activate(const UserDirectory& directory)
{
    if (!directory.enabled)
        return false;
    // Taken after the test for a disabled directory, so such a call neither waits nor disturbs the
    // active connector.
    QMutexLocker turn(&changeMutex);
    // The old connector goes first, so ready() is false until the new one is installed. Nothing is
    // rolled back: if the new one cannot be made, the old directory stays stored as disabled.
    deactivateInTurn(true);
    std::shared_ptr<SsoConnector> made = SsoConnector::getConnector(directory, registry);
    if (!made)
        return false;
    setConnector(std::move(made));
    logDirectory(3943, QStringLiteral("Active SSO directory"), directory);
    removeSessions();
    return true;
}

bool SsoManager::update(const UserDirectory& directory)
{
    QMutexLocker turn(&changeMutex);
    // Passes false so that the stored directory is not marked disabled while its own change is
    // being applied.
    deactivateInTurn(false);
    bool result = true;
    if (directory.enabled) {
        logDirectory(3945, QStringLiteral("Active other SSO directory"), directory);
        std::shared_ptr<SsoConnector> made = SsoConnector::getConnector(directory, registry);
        // Read before the move, which leaves the pointer empty. A null is installed as it is and
        // means that single sign-on is off.
        result = made != nullptr;
        setConnector(std::move(made));
    } else {
        logDirectory(3944, QStringLiteral("Deactive SSO directory"), directory);
    }
    logSso(3946, QStringLiteral("Kick out all current sessions"));
    removeSessions();
    return result;
}

void SsoManager::removeSessions()
{
    // Works on a copy so that sessionsMutex is free during the user manager's call; code reached
    // from there may then use the kept set without deadlock.
    QSet<QString> keep;
    {
        QMutexLocker lock(&sessionsMutex);
        keep = keptSessions;
    }
    if (UserManager* users = registry ? registry->get<UserManager>() : nullptr)
        users->removeAllSessions(keep);
}

bool SsoManager::ready() const
{
    return connector() != nullptr;
}

quint64 SsoManager::currentActiveDirId() const
{
    // One reference serves both the test and the use; fetching it twice could yield null the
    // second time.
    const std::shared_ptr<SsoConnector> active = connector();
    return active ? active->dirIdx() : 0;
}

bool SsoManager::login(QString requestedPage, const QString& browserDigest, QString& url)
{
    const std::shared_ptr<SsoConnector> active = connector();
    if (!active) {
        logSso(3947, QStringLiteral("SSO connector not available to check logging info"));
        return false;
    }
    QVariantMap output;
    if (active->login(browserDigest, output) < 0)
        return false;
    url = output.value(auth::key::url()).toString();
    // Without a requested page nothing is stored for the attempt.
    if (!requestedPage.isEmpty())
        pageMap.insert(output.value(auth::key::id()).toString(), std::move(requestedPage));
    return true;
}

int SsoManager::redirect(const QVariantMap& input, QVariantMap& output)
{
    const std::shared_ptr<SsoConnector> active = connector();
    return active ? active->redirect(input, output) : auth::rc::Failed;
}

QString SsoManager::match(QVariantMap& claims)
{
    const std::shared_ptr<SsoConnector> active = connector();
    if (!active) {
        logSso(3948, QStringLiteral("SSO connector not available to get user info"));
        return NOT_READY;
    }
    if (!active->match(claims)) {
        logSso(3949, QStringLiteral("User doesn't match any role"));
        return NOROLE_MATCHED;
    }
    // The user name is the display name; if that claim is missing, an empty name is stored.
    claims.insert(ssoclaim::USER, claims.value(ssoclaim::DISPLAY_NAME).toString());
    // Taken from the connector that did the matching, so the id fits the roles even if another
    // directory has become active meanwhile.
    claims.insert(ssoclaim::DIRECTORY_ID, active->dirIdx());
    return QString();
}

QString SsoManager::getRequestedPage(const QString& id)
{
    return pageMap.take(id);
}

void SsoManager::cacheBackdoorSession(const QString& sessionId)
{
    QMutexLocker lock(&sessionsMutex);
    keptSessions.insert(sessionId);
}

void SsoManager::uncacheBackdoorSession(const QString& sessionId)
{
    QMutexLocker lock(&sessionsMutex);
    keptSessions.remove(sessionId);
}

bool SsoManager::isBackdoorSession(const QString& sessionId) const
{
    QMutexLocker lock(&sessionsMutex);
    return keptSessions.contains(sessionId);
}

} // namespace tesk::rest
