/*
 * Loads one shared library per module name, sets each module up from its map and routes messages
 * by their "module" key. invoke(), book() and both unbook() overloads go through send(), which
 * finds the module, calls one of its entry points and moves the answer out before the module frees
 * its own map. Construction and init() fill the maps that message calls later only read, without a
 * lock.
 */
#include "common/extension/extensionmanager.h"

#include "common/extension/extensionconfig.h"
#include "common/extension/messagekeys.h"
#include "common/foundation/exception.h"

#include <QtCore/QDir>
#include <QtCore/QLibrary>

namespace tesk::Extension {

ExtensionManager::ExtensionManager(const QVariantMap& selection, const QString& libraryFolder)
    : ExtensionManager(Config::extensions(selection), libraryFolder)
{
}

ExtensionManager::ExtensionManager(const QList<QString>& names, const QString& libraryFolder)
    : QObject(nullptr)
    , m_libraryFolder(libraryFolder)
{
    // A throw from here leaves no manager, so its destructor does not run; the libraries loaded so
    // far stay in the process, because a QLibrary handle does not unload when destroyed.
    initModules(names);
}

// Does not call deinit(): modules that were set up are torn down only if the owner has called it
// before.
ExtensionManager::~ExtensionManager() = default;

void ExtensionManager::initModules(const QList<QString>& names)
{
    for (const QString& name : names) {
        // Handles are never unloaded: Qt counts a second handle of the same
        // file as no load of its own, so unloading either pulls the library
        // from under the other, and a module not torn down may still run
        // threads in it.
        auto library = std::make_shared<QLibrary>(
            QDir(m_libraryFolder).filePath(QStringLiteral("libyvo%1.so").arg(name)));
        if (!library->load())
            throw Exception(
                QStringLiteral("Failed to load extension '%1'. Reason: %2").arg(name, library->errorString()), 0);
        Module module;
        // A symbol the library lacks resolves to null and is no error here. send() reports it on
        // use, so a module without yvo_unbook_context still loads and works otherwise.
        module.invoke = library->resolve("yvo_invoke");
        module.book = library->resolve("yvo_book");
        module.unbook = library->resolve("yvo_unbook");
        module.unbookContext = library->resolve("yvo_unbook_context");
        module.free = reinterpret_cast<yvo_free_fn>(library->resolve("yvo_free"));
        // Moved last, since the lookups above still go through library.
        module.library = std::move(library);
        m_modules.insert(name, std::move(module));
    }
    // Reached only when every library has loaded. init() follows this list, so set-up runs in the
    // order given, not in the map's order of names.
    m_moduleNames = names;
}

void ExtensionManager::init(const QVariantMap& setup)
{
    for (const QString& name : std::as_const(m_moduleNames)) {
        const std::shared_ptr<QLibrary> library = m_modules.value(name).library;
        const auto setupModule = reinterpret_cast<yvo_setup_fn>(library->resolve("yvo_setup"));
        if (!setupModule)
            throw Exception(QStringLiteral("Failed to resolve 'setup' method of extension '%1'").arg(name), 0);
        // Checked before the set-up runs, because a map the module hands out can only be released
        // by the module itself.
        const auto freeOutput = reinterpret_cast<yvo_free_fn>(library->resolve("yvo_free"));
        if (!freeOutput)
            throw Exception(QStringLiteral("Failed to resolve 'free' method of extension '%1'").arg(name), 0);

        // A local copy, as the module gets a writable pointer and must not reach the caller's map.
        QVariantMap settings = setup.value(name).toMap();
        QVariantMap* output = nullptr;
        const qint16 rc = setupModule(&settings, &output);
        if (rc < 0) {
            // The text is copied out before the map that holds it is freed. Only negative codes
            // fail: 0 and 1 both count as set up.
            const QString error = output ? output->value(key::error()).toString() : QString();
            if (output)
                freeOutput(&output);
            throw Exception(QStringLiteral("Extension setting up failed: extension: '%1', rc: '%2', error: '%3'")
                                .arg(name, QString::number(rc), error), 0);
        }
        if (output) {
            // What config() returns is the module's own report, without the message envelope.
            output->remove(key::rc());
            output->remove(key::module());
            m_moduleConfigs.insert(name, QVariant(std::move(*output)));
            freeOutput(&output);
        }
    }
}

QVariant ExtensionManager::config(const QString& name) const
{
    return m_moduleConfigs.value(name);
}

// The reference points into m_modules and holds only while no module is inserted or replaced. name
// is filled before the lookup so that errors can quote it.
const ExtensionManager::Module& ExtensionManager::moduleFor(const QVariantMap& message, QString& name) const
{
    name = message.value(key::module()).toString();
    if (name.isEmpty())
        throw Exception(QStringLiteral("'module' key missed"), 0);
    const auto found = m_modules.constFind(name);
    if (found == m_modules.cend())
        throw Exception(QStringLiteral("Extension '%1' not found").arg(name), 0);
    return found.value();
}

// entryPoint picks the function pointer by member, and call casts it back to its real signature
// and adds the arguments of that operation. For a message to "mqrb", book() selects that module's
// book pointer. Each throw here comes before the call, so answer is then untouched.
template<typename Call>
void ExtensionManager::send(const QVariantMap& message, QFunctionPointer Module::*entryPoint, const char* operation,
                            QVariantMap& answer, Call&& call) const
{
    QString name;
    const Module& module = moduleFor(message, name);
    const QFunctionPointer function = module.*entryPoint;
    if (!function)
        throw Exception(QStringLiteral("'%1' method is missed from extension '%2'")
                            .arg(QLatin1String(operation), name), 0);
    if (!module.free)
        throw Exception(QStringLiteral("'free' method is missed from extension '%1'").arg(name), 0);

    QVariantMap* output = nullptr;
    call(function, &output);
    // Without an answer map the caller's is emptied, so that a reused one does not show the
    // previous call's result.
    if (!output) {
        answer.clear();
        return;
    }
    answer = std::move(*output);
    module.free(&output);
}

void ExtensionManager::invoke(const QVariantMap& message, QVariantMap& answer) const
{
    send(message, &Module::invoke, "invoke", answer, [&](QFunctionPointer function, QVariantMap** output) {
        reinterpret_cast<yvo_invoke_fn>(function)(&message, output);
    });
}

// callback and context go to the module as they are; the manager keeps no record of bookings.
void ExtensionManager::book(const QVariantMap& message, yvo_callback callback, void* context,
                            QVariantMap& answer) const
{
    send(message, &Module::book, "book", answer, [&](QFunctionPointer function, QVariantMap** output) {
        reinterpret_cast<yvo_book_fn>(function)(&message, callback, context, output);
    });
}

void ExtensionManager::unbook(const QVariantMap& message, yvo_callback callback, QVariantMap& answer) const
{
    send(message, &Module::unbook, "unbook", answer, [&](QFunctionPointer function, QVariantMap** output) {
        reinterpret_cast<yvo_unbook_fn>(function)(&message, callback, output);
    });
}

// Uses a separate entry point, so it can throw for a module whose plain unbook() works; the error
// says 'unbook' in both cases.
void ExtensionManager::unbook(const QVariantMap& message, yvo_callback callback, void* context,
                              QVariantMap& answer) const
{
    send(message, &Module::unbookContext, "unbook", answer, [&](QFunctionPointer function, QVariantMap** output) {
        reinterpret_cast<yvo_unbook_context_fn>(function)(&message, callback, context, output);
    });
}

void ExtensionManager::deinit()
{
    // QMap iterates in ascending order of name.
    for (const Module& module : std::as_const(m_modules)) {
        // A module without yvo_teardown is skipped.
        if (const auto teardown = reinterpret_cast<yvo_teardown_fn>(module.library->resolve("yvo_teardown")))
            teardown();
    }
}

} // namespace tesk::Extension
