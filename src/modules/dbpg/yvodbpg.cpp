// The C entry points of the dbpg module. Each call takes its own reference to
// the current set-up, so teardown can run while other threads are inside.

#include "dbpgmodule.h"
#include "common/extension/dbpgwire.h"

#include "common/extension/moduleslot.h"
#include "common/extension/yvoentrypoints.h"

#include <memory>
#include <mutex>
#include <optional>

namespace {

using tesk::dbpg::DbpgModule;

// Shared by all entry points. A call works on the shared_ptr it got from current(), so a module
// that is replaced or torn down meanwhile stays allocated until that call lets go of it.
tesk::Extension::ModuleSlot<DbpgModule> g_slot;

qint16 answer(QVariantMap** output, QVariantMap&& map)
{
    // The code is read before the map is moved into handOut; done within the call's argument list,
    // it could be read from an emptied map.
    const qint16 code = tesk::dbpg::answerCode(map);
    return tesk::Extension::handOut(output, std::move(map), code);
}

QVariantMap notRunning()
{
    return tesk::dbpg::failureAnswer(tesk::dbpg::rc::NotRunning, QStringLiteral("the dbpg module is not set up"));
}

QVariantMap unexpected()
{
    // Carries the same code as notRunning(); only the text tells the two apart.
    return tesk::dbpg::failureAnswer(tesk::dbpg::rc::NotRunning, QStringLiteral("dbpg: unexpected internal failure"));
}

// An empty optional means that the caller named no context, which differs from a context that is a
// null pointer; this is why a plain void* would not do.
qint16 unbookFrom(const QVariantMap* message, yvo_callback callback, std::optional<void*> context,
                  QVariantMap** output)
{
    // Exceptions must not leave through the C entry points, so whatever is thrown becomes an
    // answer here. The other calls into the module follow the same pattern.
    try {
        const std::shared_ptr<DbpgModule> module = g_slot.current();
        if (!module)
            return answer(output, notRunning());
        return answer(output, module->unbook(message ? *message : QVariantMap(), callback, context));
    } catch (...) {
        return answer(output, unexpected());
    }
}

} // namespace

extern "C" {

// A second setup replaces the first, which is torn down with its subscriptions.
Q_DECL_EXPORT qint16 yvo_setup(QVariantMap* setup, QVariantMap** output)
{
    try {
        QVariantMap result;
        // create() writes its answer into result through the pointer, so result must outlive
        // setUp() and is handed out only after it returns. A null setup is read as an empty map.
        g_slot.setUp([&] { return DbpgModule::create(setup ? *setup : QVariantMap(), &result); });
        return answer(output, std::move(result));
    } catch (...) {
        return answer(output, unexpected());
    }
}

Q_DECL_EXPORT qint16 yvo_invoke(const QVariantMap* message, QVariantMap** output)
{
    try {
        const std::shared_ptr<DbpgModule> module = g_slot.current();
        if (!module)
            return answer(output, notRunning());
        return answer(output, module->invoke(message ? *message : QVariantMap()));
    } catch (...) {
        return answer(output, unexpected());
    }
}

Q_DECL_EXPORT qint16 yvo_book(const QVariantMap* message, yvo_callback callback, void* context, QVariantMap** output)
{
    try {
        const std::shared_ptr<DbpgModule> module = g_slot.current();
        if (!module)
            return answer(output, notRunning());
        return answer(output, module->book(message ? *message : QVariantMap(), callback, context));
    } catch (...) {
        return answer(output, unexpected());
    }
}

Q_DECL_EXPORT qint16 yvo_unbook(const QVariantMap* message, yvo_callback callback, QVariantMap** output)
{
    return unbookFrom(message, callback, std::nullopt, output);
}

// Lets one subscriber of a shared callback leave while the others stay.
Q_DECL_EXPORT qint16 yvo_unbook_context(const QVariantMap* message, yvo_callback callback, void* context,
                                        QVariantMap** output)
{
    return unbookFrom(message, callback, context, output);
}

Q_DECL_EXPORT void yvo_free(QVariantMap** output)
{
    tesk::Extension::release(output);
}

Q_DECL_EXPORT void yvo_teardown()
{
    g_slot.teardownQuietly();
}

} // extern "C"
