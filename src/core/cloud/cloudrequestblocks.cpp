#include "core/cloud/cloudrequestblocks.h"

#include "core/cloud/clouddb.h"

#include <QtCore/QDateTime>

namespace tesk::core {

namespace cloudblocks {

using tesk::workflow::BlockOption;

const QString QUARANTINE_FILE_ID_OPTION = QStringLiteral("quarantine_file_id");
const QString STATE_OPTION = QStringLiteral("state");

void addReference(tesk::workflow::BaseWorkflowBlock& block, const QString& name)
{
    block.addBlockOption(name, BlockOption::Required, BlockOption::Reference, BlockOption::String);
}

} // namespace cloudblocks

using namespace cloudblocks;

StoreCloudInDbBlock::StoreCloudInDbBlock(tesk::workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    addReference(*this, DATA_ID_OPTION);
    addReference(*this, FILE_ID_OPTION);
}

StoreCloudInDbBlock::~StoreCloudInDbBlock() = default;

bool StoreCloudInDbBlock::run()
{
    CloudRequest request;
    request.dataId = getBlockOptionValue(DATA_ID_OPTION).toString();
    request.fileId = getBlockOptionValue(FILE_ID_OPTION).toString();
    auto* store = requiredService<CloudDb>(blockName());
    if (!store)
        return false;
    request.state = CloudRequestState::UPLOADING;
    request.startTime = static_cast<quint64>(QDateTime::currentMSecsSinceEpoch());
    store->insertRequest(request);
    return true;
}

LinkCloudToQuarantineItemBlock::LinkCloudToQuarantineItemBlock(tesk::workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    addReference(*this, DATA_ID_OPTION);
    addReference(*this, QUARANTINE_FILE_ID_OPTION);
}

LinkCloudToQuarantineItemBlock::~LinkCloudToQuarantineItemBlock() = default;

bool LinkCloudToQuarantineItemBlock::run()
{
    const QString dataId = getBlockOptionValue(DATA_ID_OPTION).toString();
    const QString fileId = getBlockOptionValue(QUARANTINE_FILE_ID_OPTION).toString();
    auto* store = requiredService<CloudDb>(blockName());
    if (!store)
        return false;
    store->linkCloud(fileId, dataId);
    return true;
}

FinishCloudBlock::FinishCloudBlock(tesk::workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    addReference(*this, DATA_ID_OPTION);
    addBlockOption(STATE_OPTION, BlockOption::Required, BlockOption::Literal, BlockOption::String);
}

FinishCloudBlock::~FinishCloudBlock() = default;

bool FinishCloudBlock::run()
{
    const QString dataId = getBlockOptionValue(DATA_ID_OPTION).toString();
    const QString state = getBlockOptionValue(STATE_OPTION).toString();
    auto* store = requiredService<CloudDb>(blockName());
    if (!store)
        return false;
    if (store->finishRequest(dataId, state))
        store->removeFromInProgressRequestList(dataId);
    return true;
}

} // namespace tesk::core
