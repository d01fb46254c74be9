#pragma once

#include "../ownscandb.h"

#include "common/extension/ekmwire.h"
#include "common/extension/extensionmanager.h"
#include "common/foundation/serviceregistry.h"
#include "core/engines/coreenginekernel.h"
#include "core/scandb/scandb.h"
#include "support/ekmsetup.h"
#include "workflow/workflowcontext.h"

#include <QtCore/QDir>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace intaketest {

// A started scan database on the real database module (OwnScanDbIT) beside
// our engine-kernel module, whose resources live in a folder of the test's
// own; both are in the services of the test's context.
class ScanDbWithKernelIT : public testsupport::OwnScanDbIT
{
protected:
    void SetUp() override
    {
        OwnScanDbIT::SetUp();
        ASSERT_TRUE(m_dir.isValid());
        ekm = std::make_unique<tesk::Extension::ExtensionManager>(QList<QString>{tesk::ekm::moduleName()},
                                                                  QStringLiteral(QUILLON_MODULE_DIR));
        ekm->init({{tesk::ekm::moduleName(), testsupport::ekmSetupMap(m_dir.path())}});
        kernel.init(ekm.get());
        services.add<tesk::core::ScanDb>(db.get());
        services.add<tesk::core::CoreEngineKernel>(&kernel);
        context.m_services = &services;
    }

    void TearDown() override { ekm->deinit(); }

    // The folder of the module's resources and stored files.
    QString resourceRoot() const { return QDir(m_dir.path()).filePath(QStringLiteral("resources")); }

    // The bytes of the stored file; empty when the kernel knows no such file.
    QByteArray storedBytes(const QString& fileId)
    {
        QVariantMap resource;
        QString error;
        if (!kernel.getResourcePath(fileId, resource, error))
            return {};
        QFile file(resource.value(QStringLiteral("resource_path")).toString());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    std::unique_ptr<tesk::Extension::ExtensionManager> ekm;
    tesk::core::CoreEngineKernel kernel{QVariantMap()};
    tesk::ServiceRegistry services;
    tesk::workflow::WorkflowContext context;

private:
    QTemporaryDir m_dir;
};

} // namespace intaketest
