/*
 * Collects a request's body from the front end and leaves it in the run's variables, either parsed
 * as JSON or as raw bytes. Both blocks read their options and pass the size limit to
 * readRequestBody, which takes the chunks in order and throws on an abort or an excess. The output
 * variable is therefore written only after the last chunk has arrived.
 */
#include "workflow/blocks/requestbodyblocks.h"

#include "common/foundation/exception.h"
#include "workflow/blocks/optionnames.h"
#include "workflow/workflowcontext.h"

#include "FrontendMsg.pb.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

#include <memory>

namespace tesk::workflow {

namespace {

const QString MAX_SIZE_OPTION = QStringLiteral("max_size");
const QString REQUIRED_OPTION = QStringLiteral("required");
const QString INVALID_JSON_BODY = QStringLiteral("Invalid JSON body");

void declareBodyOptions(BaseWorkflowBlock& block)
{
    declareVariableName(block);
    block.addBlockOption(MAX_SIZE_OPTION, BlockOption::Optional, BlockOption::Literal, BlockOption::Number);
}

// Only an absent option takes the fallback: a "max_size" of 0 is a limit of its own and lets
// through nothing but an empty body.
qint64 maxSizeOr(const QVariant& maxSize, qint64 fallback)
{
    return maxSize.isValid() ? maxSize.toLongLong() : fallback;
}

} // namespace

QByteArray readRequestBody(BaseWorkflowBlock& block, qint64 maxSize)
{
    QByteArray body;
    for (bool last = false; !last;) {
        const std::unique_ptr<tesk::protocol::FrontendMsg_DataChunk> chunk(block.readBodyChunk());
        // Tested before the data is looked at, so bytes of an aborted chunk never reach the body.
        if (chunk->aborted())
            throw RestException(400, QStringLiteral("Request body aborted"));
        // Compares the chunk with the room left: with maxSize 10 and 8 bytes held, a chunk of 2
        // still fits and one of 3 is refused.
        if (qint64(chunk->data().size()) > maxSize - body.size())
            throw RestException(413, QStringLiteral("Request body too large"));
        body.append(chunk->data().data(), qsizetype(chunk->data().size()));
        last = chunk->last_chunk();
    }
    return body;
}

ParseJsonBodyBlock::ParseJsonBodyBlock(WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    declareBodyOptions(*this);
    addBlockOption(REQUIRED_OPTION, BlockOption::Optional, BlockOption::Literal, BlockOption::Bool);
}

bool ParseJsonBodyBlock::run()
{
    const QString output = getBlockOptionValue(OUTPUT_OPTION).toString();
    const QByteArray body = readRequestBody(*this, maxSizeOr(getBlockOptionValue(MAX_SIZE_OPTION), 1048576));
    // Only a body of no bytes counts as empty; one of blanks goes on to the parser and is refused
    // there.
    if (body.isEmpty()) {
        if (getBlockOptionValue(REQUIRED_OPTION).toBool())
            throw RestException(400, INVALID_JSON_BODY);
        m_context.insert(output, QVariantMap());
        return true;
    }
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError || document.isNull())
        throw RestException(400, INVALID_JSON_BODY);
    // A parsed document that is not null holds an object or an array, so testing for the object
    // settles both cases.
    m_context.insert(output, document.isObject() ? QVariant(document.object().toVariantMap())
                                                 : QVariant(document.array().toVariantList()));
    return true;
}

GetRawBodyBlock::GetRawBodyBlock(WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    declareBodyOptions(*this);
}

bool GetRawBodyBlock::run()
{
    const QString output = getBlockOptionValue(OUTPUT_OPTION).toString();
    m_context.insert(output, readRequestBody(*this, maxSizeOr(getBlockOptionValue(MAX_SIZE_OPTION), 10485760)));
    return true;
}

} // namespace tesk::workflow
