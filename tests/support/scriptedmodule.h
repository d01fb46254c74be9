#pragma once

#include "common/extension/extensionmanager.h"

#include <QtCore/QVariantMap>

namespace testsupport {

// Makes the scripted module (support/fakemodule.cpp) loaded as module answer
// a command with answer from now on.
inline void scriptModuleAnswer(tesk::Extension::ExtensionManager& manager, const QString& module,
                               const QString& command, const QVariantMap& answer)
{
    QVariantMap ignored;
    manager.invoke({{QStringLiteral("module"), module},
                    {QStringLiteral("mid"), 9000},
                    {QStringLiteral("input"),
                     QVariantMap{{QStringLiteral("command"), command}, {QStringLiteral("answer"), answer}}}},
                   ignored);
}

} // namespace testsupport
