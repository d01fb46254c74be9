#pragma once

#include "common/extension/yvomodule.h"

#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QVariant>

#include <memory>

class QLibrary;

namespace tesk::Extension {

// Owns the extension module libraries ("<folder>/libyvo<name>.so") and carries
// map messages between callers and modules. It reads nothing of a message but
// its "module" key. Every failure is a tesk::Exception with code 0; a failure
// inside a module is not one: it comes back in the answer ("rc" negative).
//
// Construction and init() run on one thread before the manager is shared;
// afterwards invoke(), book(), unbook() and config() may run on any threads
// at once. Module callbacks arrive on threads of the module.
class ExtensionManager : public QObject
{
    Q_OBJECT

public:
    // Loads the modules that the selection map's load flags choose.
    ExtensionManager(const QVariantMap& selection, const QString& libraryFolder);
    // Loads exactly the named modules, in order.
    ExtensionManager(const QList<QString>& names, const QString& libraryFolder);
    ~ExtensionManager() override;

    // Loads every named module in order; the first that fails throws, and
    // the modules loaded before it stay loaded.
    void initModules(const QList<QString>& names);
    // Sets every module up once with its entry of the map (name -> setup
    // map; none gives an empty map) and keeps what each reports back. A
    // failed set-up throws; the modules after it stay un-set-up.
    void init(const QVariantMap& setup);
    // What the module reported from its set-up (a QVariantMap), or an
    // invalid QVariant when it is not loaded or reported nothing.
    QVariant config(const QString& name) const;

    // The answer is replaced by the module's answer.
    void invoke(const QVariantMap& message, QVariantMap& answer) const;
    void book(const QVariantMap& message, yvo_callback callback, void* context, QVariantMap& answer) const;
    void unbook(const QVariantMap& message, yvo_callback callback, QVariantMap& answer) const;
    // Cancels only the subscriptions with that context too (yvo_unbook_context).
    void unbook(const QVariantMap& message, yvo_callback callback, void* context, QVariantMap& answer) const;

    // Tears every module down, in order of name; the libraries stay loaded.
    void deinit();

private:
    // A loaded module with the entry points every call goes through, resolved
    // once when it is loaded (a library is never unloaded); null where the
    // module lacks one.
    struct Module
    {
        std::shared_ptr<QLibrary> library;
        QFunctionPointer invoke = nullptr;
        QFunctionPointer book = nullptr;
        QFunctionPointer unbook = nullptr;
        QFunctionPointer unbookContext = nullptr;
        yvo_free_fn free = nullptr;
    };

    const Module& moduleFor(const QVariantMap& message, QString& name) const;
    template<typename Call>
    void send(const QVariantMap& message, QFunctionPointer Module::*entryPoint, const char* operation,
              QVariantMap& answer, Call&& call) const;

    const QString m_libraryFolder;
    QMap<QString, Module> m_modules;
    QList<QString> m_moduleNames;
    QMap<QString, QVariant> m_moduleConfigs;
};

} // namespace tesk::Extension
