#pragma once

#include "core/coreworkflowblockregistry.h"
#include "core/coreworkflowmanager.h"
#include "core/coreworkflows.h"

#include "common/foundation/serviceregistry.h"
#include "schemaconfig/module/schemaconfigmodule.h"
#include "support/thrown.h"
#include "workflow/evaluationpool.h"
#include "workflow/shippedworkflows.h"
#include "workflow/workflowfactory.h"
#include "workflow/workflowmanager.h"

#include <QtCore/QFile>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <gtest/gtest.h>

#include <memory>

namespace coretest {

// The shipped default scan definition as a map, as rules' workflow items
// hold it.
inline QVariantMap defaultScanDefinition()
{
    tesk::core::initCoreWorkflows();
    QFile file(QStringLiteral(":/workflows/filescan_all.workflow"));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    return QJsonDocument::fromJson(file.readAll()).object().toVariantMap();
}

// Every shipped definition as the core loads them, validated with the
// core's registry, and a manager that serves them; the script pool their
// transitions need runs until destruction. Destroy it after the backend
// that serves it has stopped.
class ShippedRoutes
{
public:
    ~ShippedRoutes()
    {
        manager.reset();
        if (m_poolStarted)
            pool.deinit();
    }

    // Registers the pool and the factory in services, which the runs then
    // use. Empty on success, otherwise why the definitions were refused.
    QString load(tesk::ServiceRegistry& services)
    {
        tesk::workflow::initShippedWorkflows();
        tesk::schemaconfig::initSchemaConfigWorkflows();
        tesk::core::initCoreWorkflows();
        factory = std::make_unique<tesk::workflow::WorkflowFactory>(QStringLiteral(":/workflows"), &registry,
                                                                    QStringList());
        tesk::schemaconfig::SchemaConfigModule::init(&registry);
        const QString thrown = testsupport::thrownMessage([this] { factory->validateWorkflows(); });
        if (thrown != QLatin1String("no exception"))
            return thrown;
        pool.init();
        m_poolStarted = true;
        services.add<tesk::workflow::EvaluationPool>(&pool);
        services.add<tesk::workflow::WorkflowFactory>(factory.get());
        factory->setServices(&services);
        manager = std::make_unique<tesk::core::WorkflowManager>(factory.get());
        return {};
    }

    tesk::core::CoreWorkflowBlockRegistry registry;
    std::unique_ptr<tesk::workflow::WorkflowFactory> factory;
    tesk::workflow::EvaluationPool pool{1};
    // The core's manager, which also starts the runs of broker messages.
    std::unique_ptr<tesk::core::WorkflowManager> manager;

private:
    bool m_poolStarted = false;
};

} // namespace coretest
