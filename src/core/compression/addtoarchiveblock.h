#pragma once

#include "core/scansupport/compressionmanager.h"
#include "workflow/baseworkflowblock.h"

namespace tesk::core {

class CoreEngineKernel;

// Chooses the files that stand for one extracted child in its archive's
// rebuilt archives and adds them to the archive's compress list: the DLP
// choice to the DLP map, the sanitization choice to the sanitization map,
// both under the child's decoded path. Each file is marked in use in the
// engine kernel before it is added; the finaliser that releases the list
// frees it. A list that was released already refuses the entry, and its
// mark is freed again at once; an entry it replaces has its file freed.
// Writes the child's "_sanitize_classification" for a sanitization choice.
//
// Output names join the encoded directory of the child as one encoded path
// component, so decoding the entry name once gives back the directory and
// the output's own name, never a path of its own.
//
// Always follows default; a null list adds nothing, a value that is no list
// is an option error. Runs on the child workflow's thread, beside the other
// children of the archive.
class AddToArchiveBlock : public workflow::BaseWorkflowBlock
{
public:
    explicit AddToArchiveBlock(workflow::WorkflowContext& context);
    ~AddToArchiveBlock() override;
    static QString blockName() { return QStringLiteral("AddToArchive"); }
    bool run() override;

private:
    // Each gives true with the chosen file and entry name.
    bool _pickDlpFileToAdd(QString& fileId, QString& name);
    bool _pickFileToAdd(QString& fileId, QString& name);

    // The output's name behind the child's encoded directory.
    QString _outputName(const QString& nameOption);
    void _addEntry(CompressMapType type, const QString& fileId, const QString& name, quint64 markWarningId);

    QSharedPointer<CompressionManager> m_compressList;
    CoreEngineKernel* m_kernel = nullptr;
    QString m_key;
    QString m_encodedPrefix;
    QString m_extraInfo;
};

} // namespace tesk::core
