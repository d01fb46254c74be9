#pragma once

#include "rest/configdb.h"

#include <QtCore/QString>

namespace tesk {
class ServiceRegistry;
}

namespace tesk::audit {
class AuditLog;
}

namespace tesk::rest {
class CertManager;
}

namespace tesk::schemaconfig {
class SchemaConfig;
}

namespace tesk::core {

// The core's configuration store: the generic store with a validator on
// every settings path the core owns, the defaults a fresh installation
// starts with, the core's rights and default roles, and the entity
// features of users, roles, rules (with zones and workflows) and user
// directories. "/admin/config/sandbox" and "/admin/config/logopdf" get a
// default but no validator, so nothing can change them.
//
// The core registers the one object under both CoreConfigDb and
// rest::ConfigDb. init() runs once, on the thread that starts the core's
// modules; afterwards the store serves any thread as the generic one does.
// The validators and features init() makes are owned by the store and live
// until it is destroyed.
class CoreConfigDb : public rest::ConfigDb
{
    Q_OBJECT

public:
    // The data directory holds the default pick-up folder of updates and the
    // user directories' key file. Neither the audit log nor the certificate
    // manager is owned. Reads and writes nothing.
    CoreConfigDb(const QString& dataDirectory, audit::AuditLog* auditLog, rest::CertManager* certManager);
    ~CoreConfigDb() override;

    // Starts the generic store on the registry's extension manager (which
    // must be initialised), registers the core's validators, writes the
    // default of every path that holds nothing yet (the database mode of
    // the registry's CoreConfigLoader decides whether imported updates are
    // deleted), and adds the features, which store the administrator role
    // and the missing default roles. The registry is passed on to the
    // features and not kept; the schema configuration, which holds the
    // rules, is not owned and must outlive the store. Throws
    // tesk::Exception when a service is missing from the registry, the
    // database schema does not match or a role cannot be stored; what was
    // done before stays done.
    void init(ServiceRegistry* registry, schemaconfig::SchemaConfig* schemaConfig);

private:
    const QString m_dataDirectory;
};

} // namespace tesk::core
