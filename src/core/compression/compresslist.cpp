/*
 * Frees the files a compress list still refers to and translates entry names between plain and
 * percent-encoded form. Releasing first takes both maps out of the manager and then walks them, so
 * the freeing works on the handed-out records.
 */
#include "core/compression/compresslist.h"

#include "common/extension/ekmwire.h"
#include "common/foundation/log/logger.h"
#include "core/engines/coreenginekernel.h"
#include "core/logcategory.h"
#include "workflow/baseworkflowblock.h"
#include "workflow/workflowcontext.h"

#include <QtCore/QUrl>

namespace tesk::core {

QString encodedEntryName(const QString& name)
{
    // The encoded form is plain ASCII, so Latin-1 loses nothing: "a b/c" becomes "a%20b%2Fc".
    return QString::fromLatin1(QUrl::toPercentEncoding(name));
}

QString decodedEntryName(const QString& encoded)
{
    // The decoded bytes are read as UTF-8, the encoding toPercentEncoding() starts from.
    return QString::fromUtf8(QByteArray::fromPercentEncoding(encoded.toLatin1()));
}

// A named namespace keeps these apart from other sources of a unity build.
namespace compresslist {

void destroyFiles(const QVariantMap& fileMap, CoreEngineKernel* kernel, quint64 warningId)
{
    for (auto entry = fileMap.cbegin(); entry != fileMap.cend(); ++entry) {
        if (!entry.value().isValid())
            continue;
        // A value that is no map converts to an empty one and so ends at the check for an empty
        // id.
        const QString fileId = entry.value().toMap().value(ekm::key::fileId()).toString();
        if (fileId.isEmpty())
            continue;
        QString error;
        // Error text counts as a refusal even when the call returns true.
        if (!kernel || !kernel->destroyFile(fileId, error) || !error.isEmpty()) {
            TESK_LOG(Log::WARNING, warningId, workflowLogCategory(),
                     QStringLiteral("Failed to decrease file_id reference counter"),
                     Log::createLogParameter(QStringLiteral("file_id"), fileId));
        }
    }
}

} // namespace compresslist

void releaseCompressList(CompressionManager& manager, CoreEngineKernel* kernel, quint64 warningId)
{
    const CompressionManager::ReleasedMaps maps = manager.release();
    compresslist::destroyFiles(maps.dlp, kernel, warningId);
    compresslist::destroyFiles(maps.sanitized, kernel, warningId);
}

void removeReferencedVariable(workflow::WorkflowContext& context, const QVariant& optionValue)
{
    if (workflow::BaseWorkflowBlock::isReference(optionValue))
        context.m_variables.remove(workflow::BaseWorkflowBlock::removeReference(optionValue));
}

} // namespace tesk::core
