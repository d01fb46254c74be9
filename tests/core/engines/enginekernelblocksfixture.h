#pragma once

// The engine-management blocks run through test definitions
// (":/enginetest/") on the test build of our engine-kernel module (scripted
// answers where our module never gives them), the real core update pool
// over PostgreSQL, the real status manager and packages the test builds.

#include "../coreblockrun.h"
#include "../update/coreupdatepoolfixture.h"

#include "core/coreworkflowblockregistry.h"
#include "workflow/baseworkflow.h"
#include "workflow/workflowfactory.h"

#include "support/eventloopwait.h"
#include "support/samplefiles.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>

namespace enginekernelblockstest {

namespace mid = tesk::ekm::mid;
using tesk::core::CoreUpdatePoolTestAccess;
using tesk::update::PackageState;
using updatetest::Row;

inline const QString X = QStringLiteral("x_1_linux");
inline const QString SIGNATURE_ENGINE = QStringLiteral("sigav_1_linux");

inline QVariantMap failure(int rc, const QString& error = QStringLiteral("engine refused"))
{
    return {{"rc", rc}, {"error", error}};
}
// No answer: the run goes through a kernel client that was never attached
// to the module, so the client fails without the module's result code.
inline const QVariantMap UNREACHED{{"unreached", true}};

inline QVariantMap success(const QVariantMap& output = {})
{
    return {{"rc", 0}, {"output", output}};
}

class EngineKernelBlocksIT : public coreupdatetest::CoreUpdatePoolIT
{
protected:
    void SetUp() override
    {
        CoreUpdatePoolIT::SetUp();
        if (HasFatalFailure())
            return;
        startPool();
        CoreUpdatePoolTestAccess::stopBroadcast(*pool);
        services.add<tesk::core::CoreEngineKernel>(&kernel);
        services.add<tesk::core::CoreStatusManager>(&statusManager);
        services.add<tesk::core::UpdatePool>(pool.get());
        factory = std::make_unique<tesk::workflow::WorkflowFactory>(QStringLiteral(":/enginetest"), &registry,
                                                                    QStringList());
        factory->validateWorkflows();
        factory->setServices(&services);
        unreachedServices.add<tesk::core::CoreEngineKernel>(&unattached);
        unreachedServices.add<tesk::core::CoreStatusManager>(&statusManager);
        unreachedServices.add<tesk::core::UpdatePool>(pool.get());
        unreachedFactory = std::make_unique<tesk::workflow::WorkflowFactory>(QStringLiteral(":/enginetest"),
                                                                             &registry, QStringList());
        unreachedFactory->setServices(&unreachedServices);
    }

    // run() through the kernel the answer names: the module's, scripted with
    // the answer for the command, or for UNREACHED one never attached.
    QVariantMap runAnswered(int command, const QVariantMap& answer, const QString& event, const QVariantMap& data)
    {
        if (answer == UNREACHED)
            return run(event, data, unreachedFactory.get());
        scripted->scriptCommand(command, answer);
        return run(event, data);
    }

    // Runs the definition of the event with the data as variables; the
    // variables afterwards, without the run's own.
    QVariantMap run(const QString& event, const QVariantMap& data = {},
                    tesk::workflow::WorkflowFactory* through = nullptr)
    {
        QVariantMap variables = coretest::runEventWorkflow(through ? *through : *factory, event, data);
        variables.remove(QStringLiteral("_wf_finished_wait_condition"));
        lastResult = variables.take(QStringLiteral("workflow.result")).toBool();
        return variables;
    }

    // The inputs of the commands of that id the module received since the
    // last look.
    QList<QVariantMap> commands(int id)
    {
        QList<QVariantMap> inputs;
        for (const QVariant& message : scripted->messages()) {
            if (message.toMap().value(QStringLiteral("mid")).toInt() == id)
                inputs.append(message.toMap().value(QStringLiteral("input")).toMap());
        }
        return inputs;
    }

    // Rows and a folder (with a file) for each.
    void stored(const QList<Row>& rows)
    {
        insert(rows);
        for (const Row& row : rows)
            folders(row.store == 1 ? QStringLiteral("av") : QStringLiteral("db"), {QString::fromLatin1(row.folder)});
    }

    // The position of the first line with the id among the lines; -1 for none.
    static qsizetype position(const QList<QString>& lines, quint64 id)
    {
        const QString tag = QStringLiteral("[msgid: %1]").arg(id);
        for (qsizetype i = 0; i < lines.size(); ++i) {
            if (lines[i].endsWith(tag))
                return i;
        }
        return -1;
    }

    // The configuration audit entries, oldest first: type|action|user|rows.
    QList<QString> configAudit()
    {
        QList<QString> lines;
        for (const tesk::audit::AuditLogItem& item : audit.queryAuditLog(
                 QStringLiteral("config"), 0, 100, -1, {}, -1, -1, {}, QStringLiteral("instance"), true))
            lines.prepend(QStringLiteral("%1|%2|%3").arg(item.module, item.submodule, item.source));
        return lines;
    }

    // The lines logged since the last call.
    QList<QString> newLines()
    {
        const QList<QString> lines = capture.sync();
        const QList<QString> fresh = lines.mid(seenLines);
        seenLines = lines.size();
        return fresh;
    }

    void resetRow()
    {
        scripted->reset();
        updatetest::clearStores(dbpg);
        QDir(base).removeRecursively();
        ASSERT_FALSE(audit.doCleanup(0));
    }

    tesk::ServiceRegistry services;
    tesk::core::CoreWorkflowBlockRegistry registry;
    std::unique_ptr<tesk::workflow::WorkflowFactory> factory;
    tesk::core::CoreEngineKernel unattached{QVariantMap()};
    tesk::ServiceRegistry unreachedServices;
    std::unique_ptr<tesk::workflow::WorkflowFactory> unreachedFactory;
    testsupport::LogCapture capture;
    qsizetype seenLines = 0;
    bool lastResult = false;
};

} // namespace enginekernelblockstest
