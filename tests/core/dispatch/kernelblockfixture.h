#pragma once

#include "../coreblockrun.h"
#include "../scriptedekmblock.h"

#include <memory>

namespace coretest {

// The data id of the request a KernelBlockIT caches.
inline const QString KERNEL_BLOCK_DATA_ID = QStringLiteral("file-1");

// testsupport::ScriptedEkmBlockIT with the request of KERNEL_BLOCK_DATA_ID
// cached and the block run on the test's variables. A suite derives and names
// its database and core in SetUpTestSuite() (startModule()).
class KernelBlockIT : public testsupport::ScriptedEkmBlockIT
{
protected:
    void SetUp() override
    {
        ScriptedEkmBlockIT::SetUp();
        db->addToCache(testsupport::scanRequest(KERNEL_BLOCK_DATA_ID), false, false);
    }

    // Runs the block of the type on the context, with the test's variables.
    bool startBlock(const QString& type, const QVariantMap& options)
    {
        context.m_variables = variables;
        return coretest::startBlock(type, options, context);
    }

    std::unique_ptr<tesk::core::ScanRequest> cached() const { return db->queryScanRequest(KERNEL_BLOCK_DATA_ID); }

    QVariantMap variables;
};

} // namespace coretest
