#pragma once

#include "pgconnection.h"

#include <QtCore/QString>

namespace tesk::dbpg {

// Brings the core database into the shape the commands expect. Blocking; any
// thread; several installers, also in other processes, may run at once.
class DatabaseInstaller
{
public:
    explicit DatabaseInstaller(const ConnectionSettings& settings);

    // Creates the database named by the settings, through the maintenance
    // database "postgres", unless it exists. A creation by someone else in the
    // meantime is no error. False with the server's message.
    bool ensureDatabase(QString* error) const;

    // Applies every schema file in one transaction that holds an advisory lock,
    // then registers the instance name. Returns its id (the same for the same
    // name every time), or -1 with the server's message in error.
    int installAndRegister(const QString& instanceName, QString* error) const;

private:
    const ConnectionSettings m_settings;
};

} // namespace tesk::dbpg
