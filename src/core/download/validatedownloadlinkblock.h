#pragma once

#include "workflow/baseworkflowblock.h"

namespace tesk::core {

// "ValidateDownloadLink": decides, before anything is downloaded, whether a
// scan-from-URL request ("url", a reference, normally the "downloadfrom"
// header) can go on. It refuses a request that also names a server-local
// file ("hasLocalPath") or carries body data, a link that is not http or
// https, a link answered by a redirect (redirects are followed only when
// "support_auto_redirect" is "true" in any case), and an announced size above
// "max_download_size" or "max_process_size" (mebibytes). On the way it
// derives "rest.header.filename" when the client named no file. On
// acceptance the link goes under the key "output" names and the announced
// size (-1: unknown) under the key "file_size" names.
//
// True: accepted, or no link at all (nothing read or written). False: refused,
// with "_errorCode" (400 or 500) and "_errorMsg" for the error reply. Option
// and body-reader exceptions pass. Runs on the run's executor thread; the
// HEAD probe runs an event loop there for at most five tries of 3000 ms and
// needs the download engine from the services (without it: false, 500).
class ValidateDownloadLinkBlock : public workflow::BaseWorkflowBlock
{
public:
    explicit ValidateDownloadLinkBlock(workflow::WorkflowContext& context);
    ~ValidateDownloadLinkBlock() override;
    static QString blockName() { return QStringLiteral("ValidateDownloadLink"); }

    bool run() override;
    // Leaves the status and the message for the workflow's error reply.
    void addErrorResponse(int status, const QString& message);
};

} // namespace tesk::core
