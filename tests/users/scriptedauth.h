#pragma once

#include "common/extension/authwire.h"
#include "common/extension/extensionmanager.h"

#include <QtCore/QVariantList>

namespace testsupport {

// The scripting module of the extension tests loaded under the name "auth",
// standing in for our single-sign-on module where a test decides its
// answers. Set up, with nothing scripted, while alive.
class ScriptedAuth
{
public:
    ScriptedAuth()
    {
        manager.init({});
        call(9005, {});
    }
    ~ScriptedAuth() { manager.deinit(); }

    // Every message of the module's own kind gets this answer.
    void answerWith(const QVariantMap& answer) { call(9000, {{"command", ""}, {"answer", answer}}); }
    // The messages received since the last call.
    QVariantList received() { return tesk::auth::answerOutput(call(9004, {})).value("messages").toList(); }

    tesk::Extension::ExtensionManager manager{QList<QString>{tesk::auth::moduleName()},
                                              QStringLiteral(SCRIPTED_AUTH_DIR)};

private:
    QVariantMap call(int mid, const QVariantMap& input)
    {
        QVariantMap answer;
        manager.invoke(tesk::auth::message(mid, input), answer);
        return answer;
    }
};

} // namespace testsupport
