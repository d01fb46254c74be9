#pragma once

#include "fakeekm.h"

#include "common/extension/ekmwire.h"
#include "common/extension/extensionmanager.h"
#include "core/engines/coreenginekernel.h"
#include "core/status/corestatusmanager.h"
#include "support/ekmsetup.h"

#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace ekmtest {

// The test build of our engine-kernel module (scriptedekmmodule.cpp) and the
// product database module, loaded from the test build's folder by one real
// extension manager, as a core loads its modules: scripted answers
// (EkmScripts) first, the real module's resources, stored files and engines
// for everything unscripted. The module's folders live in a temporary folder.
// Forgets every script and message when made and when gone, and tears both
// modules down, so no answer outlives a test.
class ScriptedEkm : public EkmScripts
{
public:
    // dbpgSetup: the database module's set-up map (testsupport::dbpgSetup);
    // ekmExtra: settings over the engine-kernel module's defaults.
    explicit ScriptedEkm(const QVariantMap& dbpgSetup, const QVariantMap& ekmExtra = {})
        : EkmScripts(std::make_unique<tesk::Extension::ExtensionManager>(
            QList<QString>{QStringLiteral("dbpg"), tesk::ekm::moduleName()}, QStringLiteral(SCRIPTED_EKM_DIR)))
    {
        QVariantMap ekmSetup = testsupport::ekmSetupMap(m_dir.path());
        ekmSetup.insert(ekmExtra);
        manager->init({{QStringLiteral("dbpg"), dbpgSetup}, {tesk::ekm::moduleName(), ekmSetup}});
        reset();
    }
    ~ScriptedEkm()
    {
        reset();
        manager->deinit();
    }

    // The status map an engine of the type reports, active.
    static QVariantMap engineStatus(quint32 engineType, const QString& name)
    {
        namespace status = tesk::ekm::status;
        return {{status::engineType(), engineType},
                {status::engineName(), name},
                {status::engineVersion(), QStringLiteral("1.0")},
                {status::databaseVersion(), QStringLiteral("1.0")},
                {status::definitionTime(), quint64(0)},
                {status::engineInterfaceVersion(), 1},
                {status::active(), true}};
    }

    // Registers each engine of the map (engine id -> status map) as the
    // core's update pool does.
    static void registerEngines(tesk::core::CoreStatusManager& statusManager, const QVariantMap& engines)
    {
        for (auto engine = engines.cbegin(); engine != engines.cend(); ++engine)
            statusManager.setEngineStatus(engine.key(), {{engine.key(), engine.value()}});
    }

    // The module's own engines: engine id -> status map.
    QVariantMap moduleEngines(tesk::core::CoreEngineKernel& kernel) const
    {
        QVariantMap engines;
        EXPECT_TRUE(kernel.fetchEngineStatus(QString(), engines));
        return engines;
    }

    // A closed resource of the bytes, not yet a stored file, as an engine
    // leaves what it produced; its resource id.
    static QString storeResource(tesk::core::CoreEngineKernel& kernel, const QByteArray& bytes)
    {
        QString resourceId;
        QString error;
        EXPECT_TRUE(kernel.createResource(quint64(bytes.size()), false, resourceId, error)) << error.toStdString();
        EXPECT_TRUE(kernel.appendResource(resourceId, QByteArray(bytes), error)) << error.toStdString();
        EXPECT_TRUE(kernel.closeResource(resourceId, error)) << error.toStdString();
        return resourceId;
    }

    // Stores the bytes as a hashed file through the kernel's resource
    // commands, as an upload does; its file id.
    static QString storeFile(tesk::core::CoreEngineKernel& kernel, const QByteArray& bytes)
    {
        const QString resourceId = storeResource(kernel, bytes);
        QString fileId;
        QString error;
        tesk::core::Hashes hashes;
        EXPECT_TRUE(kernel.hashFile(resourceId, 60000, hashes, fileId, error)) << error.toStdString();
        return fileId;
    }

    // Whether the kernel holds a resource or stored file of the id; its size
    // when asked.
    static bool holds(tesk::core::CoreEngineKernel& kernel, const QString& id, quint64* size = nullptr)
    {
        QVariantMap info;
        QString error;
        const bool found = kernel.getResourceInfo(id, info, error);
        if (size)
            *size = info.value(tesk::ekm::key::fileSize()).toULongLong();
        return found;
    }

private:
    QTemporaryDir m_dir;
};

} // namespace ekmtest
