// The C entry points of the statistics-warehouse module. Each call takes its
// own reference to the current set-up, so teardown can run while other
// threads are inside.

#include "dwpgmodule.h"
#include "warehousemethods.h"
#include "common/extension/dwpgwire.h"

#include "common/extension/moduleslot.h"
#include "common/extension/yvoentrypoints.h"

namespace {

using tesk::dwpg::DwpgModule;

tesk::Extension::ModuleSlot<DwpgModule> g_slot;

qint16 answer(QVariantMap** output, QVariantMap&& map)
{
    const auto code = qint16(map.value(tesk::dwpg::key::rc()).toInt());
    return tesk::Extension::handOut(output, std::move(map), code);
}

QVariantMap notRunning()
{
    return tesk::dwpg::failureAnswer(tesk::dwpg::rc::NotRunning, QStringLiteral("the dwpg module is not set up"));
}

QVariantMap unexpected()
{
    return tesk::dwpg::failureAnswer(tesk::dwpg::rc::NotRunning, QStringLiteral("dwpg: unexpected internal failure"));
}

// The warehouse takes no bookings.
QVariantMap noEvents()
{
    return tesk::dwpg::failureAnswer(tesk::dwpg::rc::BadInput, QStringLiteral("dwpg: the module has no events"));
}

} // namespace

extern "C" {

// A second setup replaces the first, which is torn down.
Q_DECL_EXPORT qint16 yvo_setup(QVariantMap* setup, QVariantMap** output)
{
    try {
        QVariantMap result;
        g_slot.setUp([&] { return DwpgModule::create(setup ? *setup : QVariantMap(), &result); });
        return answer(output, std::move(result));
    } catch (...) {
        return answer(output, unexpected());
    }
}

Q_DECL_EXPORT qint16 yvo_invoke(const QVariantMap* message, QVariantMap** output)
{
    try {
        const std::shared_ptr<DwpgModule> module = g_slot.current();
        if (!module)
            return answer(output, notRunning());
        return answer(output, module->invoke(message ? *message : QVariantMap()));
    } catch (...) {
        return answer(output, unexpected());
    }
}

Q_DECL_EXPORT qint16 yvo_book(const QVariantMap*, yvo_callback, void*, QVariantMap** output)
{
    return answer(output, noEvents());
}

Q_DECL_EXPORT qint16 yvo_unbook(const QVariantMap*, yvo_callback, QVariantMap** output)
{
    return answer(output, noEvents());
}

Q_DECL_EXPORT qint16 yvo_unbook_context(const QVariantMap*, yvo_callback, void*, QVariantMap** output)
{
    return answer(output, noEvents());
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
