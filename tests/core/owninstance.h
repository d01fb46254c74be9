#pragma once

#include "common/foundation/config/configtestsupport.h"
#include "core/config/coreconfigloader.h"

#include "support/dbpgmodule.h"
#include "support/pgcluster.h"

#include <gtest/gtest.h>

#include <memory>

namespace testsupport {

// Starts the real database module in a database of the suite's own as the
// core instance `id`: the module registers a new name with the next free id,
// so the core's name is registered as `id` first, then the module starts
// under it. Fills `setup` with the module's set-up map; `manager` is null
// when there is no test cluster.
inline void startDbpgAsInstance(const QString& database, const QString& core, int id, QVariantMap& setup,
                                tesk::Extension::ExtensionManager*& manager)
{
    setup = dbpgSetup(database, core + QStringLiteral("-bootstrap"));
    ASSERT_FALSE(setup.isEmpty()) << "no test cluster: run the tests through scripts/test";
    manager = startDbpgModule(setup);
    runSql(setup, QStringLiteral("INSERT INTO register.instance (instance_id, instance_name) VALUES (%1, '%2')")
                      .arg(id)
                      .arg(core));
    stopDbpgModule(manager);
    setup.insert(QStringLiteral("instance_name"), core);
    manager = startDbpgModule(setup);
}

// A core configuration naming the instance, in the database mode.
inline std::unique_ptr<tesk::core::CoreConfigLoader> coreConfigOf(IniFiles& files, const QString& core, int dbMode = 1)
{
    const QString path = files.writeNew("[global]\nrestaddress=127.0.0.1\nrestport=8008\ndbmode="
                                        + QByteArray::number(dbMode) + "\ninstance_name=" + core.toUtf8() + "\n");
    return std::make_unique<tesk::core::CoreConfigLoader>(QSettings(path, QSettings::IniFormat), path);
}

} // namespace testsupport
