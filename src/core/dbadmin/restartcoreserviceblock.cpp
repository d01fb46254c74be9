#include "core/dbadmin/restartcoreserviceblock.h"

#include "core/logcategory.h"
#include "core/postgres/postgresconstants.h"
#include "core/postgres/postgresservice.h"
#include "core/postgres/rootprocess.h"

#include "common/foundation/log/logger.h"

namespace tesk::core {

namespace restartcore {

// The name of the core's service unit and init script.
const QString CORE_SERVICE_NAME = QStringLiteral("quillon");
constexpr int RESTART_WAIT_MS = 30000;

} // namespace restartcore

RestartCoreServiceBlock::RestartCoreServiceBlock(workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
}

bool RestartCoreServiceBlock::run()
{
    using namespace restartcore;
    TESK_LOG(Log::INFO, 4719, postgresLogCategory(), QStringLiteral("Restarting quillon service..."));
    const QString manager = PostgresService::chooseServiceManager();
    const QStringList arguments = manager == postgres::SYSTEMCTL_NAME
        ? QStringList{QStringLiteral("restart"), CORE_SERVICE_NAME}
        : QStringList{CORE_SERVICE_NAME, QStringLiteral("restart")};
    const QString program = PostgresService::systemProgram(manager);
    if (!program.isEmpty()) {
        // A restart that outlives the wait is killed with the process object.
        RootProcess restart;
        restart.start(program, arguments);
        restart.waitForFinished(RESTART_WAIT_MS);
    }
    return true;
}

} // namespace tesk::core
