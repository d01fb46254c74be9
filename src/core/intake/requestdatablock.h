#pragma once

#include "workflow/baseworkflowblock.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>

namespace tesk::core {

class CoreEngineKernel;

// Base of the blocks that copy a resource the engine kernel holds (an
// engine's output, an extracted file) out of the kernel into a store of the
// core, one chunk of 1 MiB at a time; the opposite direction of
// TransferFileAbstractBlock. It reads "file_id" (the resource, required) and
// "dataId" (for the log lines only), both context references, asks the
// kernel for the chunk count and hands every chunk in order to
// dataReceived(). A chunk is asked for at most three times in a row; the
// thread's interruption stops the loop between chunks and between tries.
//
// Hooks, in the order run() calls them:
//   beforeReceive(): after the options are read, before the kernel is asked
//     anything; false ends run() with false and no other hook.
//   dataReceived(): once per chunk; false stops the transfer as a failure.
//   errorReceiving(): on every failure; may run twice in one run (a failed
//     information query), so it must be safe to repeat.
//   afterReceive(): once, true after the last chunk was taken.
// A failed information query calls errorReceiving() before
// afterReceive(false); a failed chunk loop calls them the other way round.
//
// run() writes nothing into the context; true follows default. Without the
// kernel service no hook runs and run() is false. Runs on the run's executor
// thread; every kernel call blocks it. Abstract, never registered.
class RequestDataBlock : public workflow::BaseWorkflowBlock
{
public:
    // The size the chunks are asked for in, which their count refers to.
    static constexpr quint32 CHUNK_SIZE = 1048576;

    // Declares "file_id" and "dataId"; a subclass declares its own after.
    explicit RequestDataBlock(workflow::WorkflowContext& context);
    ~RequestDataBlock() override;

    bool run() override;

    // The two steps of run(): the resource's size and chunk count, then the
    // chunk loop (which ends with afterReceive()).
    bool getFileInfo();
    bool receiveData();

protected:
    virtual bool beforeReceive() = 0;
    virtual bool dataReceived(const QByteArray& data, bool last) = 0;
    virtual void errorReceiving() = 0;
    virtual void afterReceive(bool success) = 0;

    QString fileId;
    QString dataId;
    // What the kernel reports; set before the first dataReceived().
    quint64 chunkCount = 0;
    quint64 fileSize = 0;
    // From the run's registry at the start of run(); not owned.
    CoreEngineKernel* kernel = nullptr;

private:
    // Logs the failure, then afterReceive(false) and errorReceiving().
    bool failTransfer(const QString& reason);
};

} // namespace tesk::core
