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

// Makes the scripted module answer every message of the method id with
// answer from now on, for modules whose inputs name no "command".
inline void scriptModuleAnswerByMid(tesk::Extension::ExtensionManager& manager, const QString& module, int mid,
                                    const QVariantMap& answer)
{
    QVariantMap ignored;
    manager.invoke({{QStringLiteral("module"), module},
                    {QStringLiteral("mid"), 9000},
                    {QStringLiteral("input"), QVariantMap{{QStringLiteral("mid"), mid}, {QStringLiteral("answer"), answer}}}},
                   ignored);
}

// The messages the scripted module received since the last call, and forgets them.
inline QVariantList receivedModuleMessages(tesk::Extension::ExtensionManager& manager, const QString& module)
{
    QVariantMap answer;
    manager.invoke({{QStringLiteral("module"), module}, {QStringLiteral("mid"), 9004}}, answer);
    return answer.value(QStringLiteral("output")).toMap().value(QStringLiteral("messages")).toList();
}

// Makes the scripted module answer a database command with the rows given.
inline void scriptModuleRows(tesk::Extension::ExtensionManager& manager, const QString& module, const QString& command,
                             const QVariantList& rows)
{
    scriptModuleAnswer(
        manager, module, command,
        {{QStringLiteral("rc"), 0}, {QStringLiteral("output"), QVariantMap{{QStringLiteral("results"), rows}}}});
}

// Makes the scripted module forget every scripted answer and received message.
inline void resetScriptedModule(tesk::Extension::ExtensionManager& manager, const QString& module)
{
    QVariantMap ignored;
    manager.invoke({{QStringLiteral("module"), module}, {QStringLiteral("mid"), 9005}}, ignored);
}

} // namespace testsupport
