#pragma once

#include "common/foundation/serviceregistry.h"
#include "workflow/blockoption.h"
#include "workflow/workflowconfiguration.h"
#include "workflow/workflowcontext.h"

#include <QtCore/QMap>
#include <QtCore/QString>
#include <QtCore/QVariant>
#include <QtCore/QVariantMap>

#include <string>

class QObject;

namespace tesk {
class Exception;
}

namespace tesk::protocol {
class BackendMsg;
class FrontendMsg_DataChunk;
} // namespace tesk::protocol

namespace tesk::workflow {


// Base of every workflow block. A block lives for one visit of its block in
// a run: the registry creates it on the run's context, the constructor
// declares the block's options (and must do nothing else: the validator
// builds probe blocks on a context that belongs to no run), start() runs it
// once, and the run deletes it. A block and its context are used by the
// run's thread only.
class BaseWorkflowBlock
{
public:
    // Keeps the reference; the context outlives the block.
    explicit BaseWorkflowBlock(WorkflowContext& context);
    virtual ~BaseWorkflowBlock();
    BaseWorkflowBlock(const BaseWorkflowBlock&) = delete;
    BaseWorkflowBlock& operator=(const BaseWorkflowBlock&) = delete;

    // The block's work: true on success, false on failure. The base fails.
    virtual bool run();
    // Called by start() when run() throws a tesk::Exception other than a
    // tesk::RestException; the base does nothing.
    virtual void handleException(const tesk::Exception& exception);

    // The exchange with the web front end over the run's REST channel, on
    // the run's thread; each write or read waits at most the front-end
    // time-out. Without a channel (an event-started run), on a channel a
    // child workflow has closed, or when the channel refuses a write, they
    // throw WorkflowException "Cannot send message to Frontend"; the
    // channel's own tesk::Exception ("Channel is disconnected" and the like)
    // passes unchanged.

    // Writes the message, which is taken over also on failure; returns true.
    // A reply too large for one frame goes out as several frames of that
    // reply, its body cut into pieces.
    virtual bool sendRestMessage(tesk::protocol::BackendMsg* message);
    // Sends one reply frame: the body bytes as they are, one header pair per
    // entry in key order; last marks the final frame of the reply.
    virtual bool sendRestMessage(int code, const std::string& body, const bool& last,
                                 const QMap<QString, QString>& headers);
    // Sends one part of a file download as a 200 frame with the download
    // headers; size is the size of the whole file.
    virtual void sendChunk(const QByteArray& data, const bool& last, const QString& fileName, qint64 size,
                           const QString& contentType);
    // Asks the front end for the next body piece, of the size in the context
    // variable "internal.body_transfer_chunk_size" (1 when absent), to be
    // gathered within timeout ms (0: no bound of ours).
    void sendBodyRequest(quint64 timeout = 0);
    // Asks for the next body piece and waits for it; the caller owns the
    // result. Throws WorkflowException "Cannot read message from Frontend"
    // when none comes in time or a stop was requested, and tesk::Exception
    // "Error reading body, aborting workflow execution" when the answer
    // carries no body piece.
    tesk::protocol::FrontendMsg_DataChunk* readBodyChunk();
    // The same for a piece the front end gathers within timeout ms (at
    // least 1), sending what it has then; the wait for it ends the
    // front-end time-out after that.
    tesk::protocol::FrontendMsg_DataChunk* readBodyChunk(quint64 timeout);

    // Declares an option; a second declaration of a name replaces the first.
    // In the constructor of a block the registry made from a table its type
    // already recorded, the table stands for the declarations and this does
    // nothing.
    void addBlockOption(const QString& name, const BlockOption::Ordinality& ordinality,
                        const BlockOption::Values& value, const BlockOption::Types& type);
    // A copy of the declared options by name.
    QMap<QString, BlockOption> getAvailableOptions() const;

    // The value of a declared option: the literal of the definition or the
    // context variable its "&" reference names, type-checked. Invalid for an
    // optional option that is missing or refers to a missing variable.
    // Throws tesk::Exception (code 0) naming the option; a referenced value
    // of the wrong type throws tesk::RestException 400 "Invalid value type
    // for option '<name>'" instead, which ends a REST run as the caller's
    // fault.
    QVariant getBlockOptionValue(const QString& name);
    // Reads the option as text into value; on failure writes
    // "Could not get value of: <name>" into error and returns false.
    bool getHeaderValue(const QString& name, QString& value, QString& error);

    // Whether the value is of one of the kinds the flags select.
    static bool isValidType(const QVariant& value, const BlockOption::Types& type);
    // Whether the value's text form begins with "&".
    static bool isReference(const QVariant& value);
    // The text after the leading "&" of a reference, else an empty text.
    static QString removeReference(const QVariant& value);

    // Stores the options and runs the block; false without running it when
    // the thread was asked to stop. Turns a tesk::Exception out of run() into
    // false (a tesk::RestException also leaves "_errorCode", "_errorMsg" and
    // "_errorMsgString" in the context); other exceptions pass.
    bool start(const QVariantMap& options);
    // The same for the options of a definition's block, which a block of a
    // type the registry recorded reads without looking them up by name.
    bool startFrom(const WorkflowConfiguration::Block& block);

    // The run's executor (the calling thread outside an executor's run).
    QObject* workflowId() const;
    // Whether the calling thread has been asked to stop.
    bool isInterrupted() const;

    // Leaves {"error": text} in the context variable "reply.body".
    void setError(const QString& text);

protected:
    // The service T (a QObject class) of the run's registry; null, after a
    // WARNING naming the block and the service, when there is none.
    template<typename T>
    T* requiredService(const QString& block) const
    {
        T* service = m_context.m_services ? m_context.m_services->get<T>() : nullptr;
        if (!service)
            logMissingService(block, QString::fromLatin1(T::staticMetaObject.className()));
        return service;
    }
    void logMissingService(const QString& block, const QString& service) const;

    WorkflowContext& m_context;
    // As the definition gives them; empty until start().
    QVariantMap m_options;

private:
    friend class WorkflowBlockRegistry;

    // Hands the declarations of a type to the next block constructed on this
    // thread, for the life of the scope; the table outlives the scope.
    class DeclaredOptionsScope
    {
    public:
        explicit DeclaredOptionsScope(const DeclaredOptionTable* options);
        ~DeclaredOptionsScope();
        DeclaredOptionsScope(const DeclaredOptionsScope&) = delete;
        DeclaredOptionsScope& operator=(const DeclaredOptionsScope&) = delete;
    };

    bool startWith(const QVariantMap& options);
    // What the block declared: its type's table or its own declarations.
    const QMap<QString, BlockOption>& declaredOptions() const;
    // The value of the option so declared (null: not declared) and given
    // (null: not given).
    QVariant optionValue(const QString& name, const BlockOption* declared, const GivenOption* given);

    // Set while the constructor runs on a table given by the registry.
    bool m_declarationsGiven = false;
    // The block's own declarations; empty while m_declaredTable holds them.
    QMap<QString, BlockOption> m_availableOptions;
    // The registry's table while the block declared nothing of its own.
    const DeclaredOptionTable* m_declaredTable = nullptr;
    // m_options laid out along m_declaredTable; null when read by name.
    const GivenOptions* m_givenOptions = nullptr;
};

} // namespace tesk::workflow
