#pragma once

#include "workflow/baseworkflowblock.h"

#include <QtCore/QSet>

namespace tesk::core {

// The document type group, extractable while no archive engine has declared
// its types.
inline const QString DOCUMENT_GROUP = QStringLiteral("D");
// The fallbacks while the status manager knows no archive engine's list: the
// groups (matched exactly) and the type ids (matched lower-cased) that count
// as extractable.
extern const QSet<QString> EXTRACT_GROUPS;
extern const QSet<QString> EXTRACT_FILETYPES;

// Whether the archive engine cannot open the file: writes under "output" (a
// literal name) false when one of "file_types", lower-cased, is among the
// types the status manager's archive engine extracts (before one has
// declared them: a group of "file_groups" in EXTRACT_GROUPS, or a type in
// EXTRACT_FILETYPES), else true. For a supported file it also copies
// "is_encrypted_documents" under "output_decrypt_extract", which is read
// only then. Switched off by "enabled", it writes nothing. Always follows
// default, except without the core status manager.
class SkipNotSupportedArchiveFileTypeBlock : public workflow::BaseWorkflowBlock
{
public:
    explicit SkipNotSupportedArchiveFileTypeBlock(workflow::WorkflowContext& context);
    ~SkipNotSupportedArchiveFileTypeBlock() override;
    static QString blockName() { return QStringLiteral("SkipNotSupportedArchiveFileType"); }
    bool run() override;
};

} // namespace tesk::core
