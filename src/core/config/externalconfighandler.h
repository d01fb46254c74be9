#pragma once

#include "rest/configdb.h"

#include <QtCore/QObject>
#include <QtCore/QVariantMap>

#include <shared_mutex>

namespace tesk::core {

// The configured external scanners and external actions, each kept as a map
// from the item's "cmd_hash" to its command entry {"id": id, name: command}
// (an item named "id" leaves only "id", holding the command). The
// configuration store hands it every stored list of the two external-item
// paths; a notification rebuilds that path's map whole, the other stays.
//
// notify() may come from any thread (the one that changed the
// configuration); the getters from any thread at once. A getter returns a
// copy taken under the map's read lock, so a reader sees the whole old or
// the whole new map and a copy never changes afterwards. Nothing fails:
// missing or mistyped members read as empty. One per core, in its service
// registry; the blocks find it there.
class ExternalConfigHandler : public QObject, public rest::ConfigDb::Listener
{
    Q_OBJECT

public:
    ExternalConfigHandler();
    ~ExternalConfigHandler() override;

    // The actions path, then the scanners path.
    QList<QString> registerFor() override;
    // Rebuilds the map of the path from the list under its member; any
    // other path is ignored.
    void notify(const QString& path, const QVariantMap& config) override;

    QVariantMap getScanners() const;
    QVariantMap getActions() const;

private:
    mutable std::shared_mutex m_scannersLock;
    mutable std::shared_mutex m_actionsLock;
    QVariantMap m_scanners;
    QVariantMap m_actions;
};

} // namespace tesk::core
