#pragma once

#include "workflow/blocks/basevalidaterequestblock.h"

#include <QtCore/QVariantList>

namespace tesk::workflow {

// The "level" of an issue the blocks raise themselves.
inline const QString LEVEL_INFO = QStringLiteral("info");
inline const QString LEVEL_WARNING = QStringLiteral("warning");
inline const QString LEVEL_ERROR = QStringLiteral("error");

// Writes the dashboard issues of the calling user under "output", always as
// a list: a password never changed since the account was made (local users
// only) and a scan database grown too large. The caller is the session of
// the request's cookie, else of the "session_id" option, else of the API key
// header; no token header is needed. A core block that
// knows more issues derives from this one, adds them with addIssue() and
// then calls run(), so its issues come first. Never fails and never logs.
class StoreIssuesBlock : public BaseValidateRequestBlock
{
public:
    explicit StoreIssuesBlock(WorkflowContext& context);
    ~StoreIssuesBlock() override;
    static QString blockName() { return QStringLiteral("StoreIssues"); }
    bool run() override;

    // Appends {"id", "msg", "removable", "level"} to the issues run() writes.
    void addIssue(const QString& id, const QString& msg, bool removable, const QString& level);

private:
    QVariantList m_issues;
};

} // namespace tesk::workflow
