#pragma once

// The shared-cache client's call helper, kept out of the class's header; its
// tests read the answer it builds.

#include <QtCore/QString>
#include <QtCore/QVariantMap>

namespace tesk::Extension {
class ExtensionManager;
}

namespace tesk::core::Internal {

// One message to the module "cshrd" on the calling thread: true when it
// answered with an rc of 0 or more (an absent rc is 0). output receives the
// answer's "output" (empty when absent) and error the "error" text inside
// it; on a negative rc error is the answer's top-level "error" and output
// gains "error_rc". When the manager throws (no module "cshrd", a missing
// entry point) or is null, the helper returns false and both keep what they
// held then. Logs nothing.
bool invokeFunction(tesk::Extension::ExtensionManager* manager, quint16 methodId, QVariantMap&& input,
                    QVariantMap& output, QString& error);

} // namespace tesk::core::Internal
