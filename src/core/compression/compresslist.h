#pragma once

// What the archive-rebuild blocks share about the compress list a workflow
// option names: reading it, and freeing its files once.

#include "core/scansupport/compressionmanager.h"

#include <QtCore/QString>
#include <QtCore/QVariant>

class QObject;

namespace tesk::workflow {
class WorkflowContext;
} // namespace tesk::workflow

namespace tesk::core {

class CoreEngineKernel;

// Releases the manager (CompressionManager::release()) and frees in the
// engine kernel the file of every record it hands out, the DLP map's in key
// order, then the sanitization map's: one destroyFile() per record, so a
// file in both maps is freed twice, as it was marked twice. A record that is
// no map or has no "file_id" is skipped silently; each file the kernel (or a
// missing kernel) refuses is logged at WARNING with the message id, and the
// walk goes on. A manager released before hands out nothing. Runs on the
// calling thread.
void releaseCompressList(CompressionManager& manager, CoreEngineKernel* kernel, quint64 warningId);

// Entry names travel percent-encoded, as the file name header does: a
// list key and its record's "file_name" are the encoded form.
QString encodedEntryName(const QString& name);
QString decodedEntryName(const QString& encoded);

// Removes the context variable a "&name" option value refers to; does
// nothing for a value that is no reference.
void removeReferencedVariable(workflow::WorkflowContext& context, const QVariant& optionValue);

} // namespace tesk::core
