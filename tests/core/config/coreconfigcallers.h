#pragma once

#include "common/foundation/config/configtestsupport.h"
#include "core/config/coreconfigdb.h"
#include "core/config/coreconfigloader.h"
#include "core/config/dbmode.h"
#include "support/cannedcallers.h"
#include "users/scanpolicytestsupport.h"

#include <QtCore/QFile>
#include <QtCore/QSettings>
#include <QtCore/QTemporaryDir>

#include <memory>

namespace coretest {

// A core configuration file of the database mode; the loader keeps it.
inline std::unique_ptr<tesk::core::CoreConfigLoader> coreConfigLoader(testsupport::IniFiles& files,
                                                                       tesk::core::DbModeType mode)
{
    const QString ini = files.writeNew("[global]\ndbmode=" + QByteArray::number(int(mode))
                                      + "\ninstance_name=coreconfig-callers\n");
    return std::make_unique<tesk::core::CoreConfigLoader>(QSettings(ini, QSettings::IniFormat), ini);
}

// A core configuration file whose data directory is folder; the loader
// keeps it.
inline std::unique_ptr<tesk::core::CoreConfigLoader> dataDirectoryLoader(testsupport::IniFiles& files,
                                                                          const QString& folder)
{
    const QString ini = files.writeNew("[internal]\ndata_directory=" + QFile::encodeName(folder) + '\n');
    return std::make_unique<tesk::core::CoreConfigLoader>(QSettings(ini, QSettings::IniFormat), ini);
}

// The rules, workflows and zones the core's store reads: none.
inline QVariantMap ruleFreePolicy()
{
    return userstest::scanPolicy(R"({"items": []})", R"({"items": []})", R"({"items": []})");
}

// Canned callers (testsupport::CannedCallers) over the core's own
// configuration store: the validators, defaults, rights, default roles and
// entity features CoreConfigDb::init gives it, on the suite's database
// module, with a core configuration file of the database mode asked for and
// a schema configuration without rules. For a fixture's set-up, on the
// test's thread; destroyed before the module stops.
class CoreConfigCallers
{
public:
    // Neither the audit log nor the certificate manager is owned; each may
    // be null (nothing audited, no certificate known) and must outlive this.
    explicit CoreConfigCallers(tesk::audit::AuditLog* auditLog = nullptr,
                               tesk::rest::CertManager* certManager = nullptr)
        : callers(std::make_unique<tesk::core::CoreConfigDb>(dataDirectory.path(), auditLog, certManager))
    {
    }

    // Registers the module, the loader, the schema configuration, the store
    // (as CoreConfigDb and as ConfigDb) and the user manager in services and starts the store on
    // an emptied user and settings database. Empty on success, otherwise
    // what failed.
    QString start(tesk::Extension::ExtensionManager* module, const QVariantMap& setup, tesk::ServiceRegistry& services,
                  tesk::core::DbModeType mode = tesk::core::DbModeType::Standalone)
    {
        if (!module || !dataDirectory.isValid())
            return QStringLiteral("no database module or no temporary folder");
        loader = coreConfigLoader(iniFiles, mode);
        services.add(module);
        services.add(loader.get());
        services.add<tesk::core::CoreConfigDb>(&store());
        services.add<tesk::schemaconfig::SchemaConfig>(&policy.store);
        return callers.start(setup, services, [&] { store().init(&services, &policy.store); });
    }

    tesk::core::CoreConfigDb& store() { return static_cast<tesk::core::CoreConfigDb&>(callers.store); }

    QTemporaryDir dataDirectory;
    testsupport::IniFiles iniFiles;
    std::unique_ptr<tesk::core::CoreConfigLoader> loader;
    testsupport::PolicyStore policy{userstest::scanPolicySchema(), ruleFreePolicy()};
    testsupport::CannedCallers callers;
};

} // namespace coretest
