#pragma once

#include "core/dispatch/cancellableblock.h"

#include <QtCore/QString>

namespace tesk::core {

// Base of the blocks that protect an output again with the password of its
// source: a sanitized document, or an archive rebuilt from its children.
// Declares no options beyond those of CancellableBlock. Used on the run's
// thread only, like every block.
class AbstractEncryptBlock : public CancellableBlock
{
public:
    explicit AbstractEncryptBlock(workflow::WorkflowContext& context);
    ~AbstractEncryptBlock() override;

    bool run() override = 0;

protected:
    // Whether a file of the type may be encrypted again: the retain-password
    // setting of the form ("compression.compression_retain_password" when
    // compression is set, else "ds.filescan.retain_password") is on in the
    // run's variables, a compression engine the status manager knows keeps
    // the password of the type, and the setting's per-type switch
    // ("<setting>.support_<type>") is on. Never throws; refuses (false)
    // without the status manager. Logs DEBUG 3891 when the setting is off and
    // DEBUG 3892 when no engine supports the type; the other refusals are
    // silent.
    bool _isFiletypeEncryptable(const QString& fileType, bool compression);
};

} // namespace tesk::core
