#include "core/engines/installdatabaseblock.h"

#include "common/extension/ekmwire.h"
#include "core/engines/coreenginekernel.h"
#include "core/engines/enginekernelframe.h"
#include "core/logcategory.h"
#include "core/status/corestatusmanager.h"
#include "core/update/coreupdatepool.h"

#include <QtCore/QFileInfo>

namespace tesk::core {

namespace installdatabase {

using tesk::workflow::BlockOption;
using enginekernel::ENGINE_OPTION;
using enginekernel::ENGINE_VERSION_OPTION;

const QString ARCHIVE_PATH_OPTION = QStringLiteral("archive_path");
const QString FOLDER_PATH_OPTION = QStringLiteral("folder_path");
const QString DESCRIPTOR_PATH_OPTION = QStringLiteral("descriptor_path");
const QString GENERATED_OPTION = QStringLiteral("generated");
const QString CUSTOM_OPTION = QStringLiteral("custom_db_update");
const QString DATABASE_VERSION_OPTION = QStringLiteral("database_version");
const QString CLASS_NAME = QStringLiteral("InstallDatabaseBlock");

const enginekernel::FrameMessages MESSAGES{{4811, QStringLiteral("Install database success")},
                                           {4810, QStringLiteral("Failed to install database")},
                                           {459, QStringLiteral("Failed to install database")}};

} // namespace installdatabase

InstallDatabaseBlock::InstallDatabaseBlock(tesk::workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    using namespace installdatabase;
    addBlockOption(ENGINE_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::String);
    addBlockOption(ENGINE_VERSION_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::String);
    addBlockOption(ARCHIVE_PATH_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::String);
    addBlockOption(FOLDER_PATH_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::String);
    addBlockOption(DESCRIPTOR_PATH_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::String);
    addBlockOption(GENERATED_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::Bool);
    addBlockOption(enginekernel::TIMEOUT_OPTION, BlockOption::Required, BlockOption::Literal, BlockOption::Number);
    addBlockOption(CUSTOM_OPTION, BlockOption::Optional, BlockOption::Reference, BlockOption::Bool);
    addBlockOption(DATABASE_VERSION_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::String);
}

InstallDatabaseBlock::~InstallDatabaseBlock() = default;

bool InstallDatabaseBlock::run()
{
    using namespace installdatabase;
    const QString engineId = getBlockOptionValue(ENGINE_OPTION).toString();
    const QString engineVersion = getBlockOptionValue(ENGINE_VERSION_OPTION).toString();
    const QString archivePath = getBlockOptionValue(ARCHIVE_PATH_OPTION).toString();
    const QString folderPath = getBlockOptionValue(FOLDER_PATH_OPTION).toString();
    const QString descriptorPath = getBlockOptionValue(DESCRIPTOR_PATH_OPTION).toString();
    const QString databaseVersion = getBlockOptionValue(DATABASE_VERSION_OPTION).toString();
    const bool generated = getBlockOptionValue(GENERATED_OPTION).toBool();
    const int timeout = enginekernel::timeoutOption(*this);
    const QVariant customValue = getBlockOptionValue(CUSTOM_OPTION);
    const bool custom = customValue.isValid() && customValue.toBool();

    TESK_LOG(Log::DEBUG, 458, workflowLogCategory(), QStringLiteral("Sending install database task"),
             Log::createLogParameter(ENGINE_OPTION, engineId),
             Log::createLogParameter(DESCRIPTOR_PATH_OPTION, descriptorPath));
    // A package that was never packed, or was unpacked, has only its folder.
    const QString installationPath = QFileInfo::exists(archivePath) ? archivePath : folderPath;
    auto* kernel = requiredService<CoreEngineKernel>(blockName());
    if (!kernel)
        return false;
    QVariantMap output;
    QString error;
    const bool installed = kernel->installDatabase(engineVersion, descriptorPath, installationPath, timeout, output,
                                                   error, custom, generated);

    const auto parameters = [&] {
        return QList<Log::LogParameter>{Log::createLogParameter(ENGINE_OPTION, engineId)}
             + enginekernel::blockParameters(*this, CLASS_NAME)
             + QList<Log::LogParameter>{Log::createLogParameter(QStringLiteral("error"), error)};
    };
    const auto statusManager = [&] { return requiredService<CoreStatusManager>(blockName()); };
    return enginekernel::settleOutcome(
        installed, MESSAGES, parameters,
        [&] {
            if (!custom)
                return true;
            auto* status = statusManager();
            if (status)
                status->removeEngineIssue(engineId);
            return status != nullptr;
        },
        [&] {
            bool settled = true;
            if (enginekernel::failureCode(output) == ekm::rc::DatabaseDamaged) {
                auto* pool = requiredService<UpdatePool>(blockName());
                if (pool)
                    pool->databaseInstallFailed(engineId, databaseVersion);
                settled = pool != nullptr;
            }
            if (custom) {
                auto* status = statusManager();
                if (status)
                    status->addEngineIssue(engineId);
                settled = settled && status != nullptr;
            }
            return settled;
        });
}

} // namespace tesk::core
