// The C entry points of the ekm module. Each call takes its own reference to
// the current set-up, so teardown can run while other threads are inside.

#include "ekmentrypoints.h"

#include "common/extension/yvoentrypoints.h"

#include <optional>

namespace {

using tesk::ekm::EkmModule;
using tesk::ekm::entry::messageOf;
using tesk::ekm::entry::withModule;

tesk::ekm::entry::Slot g_slot;

} // namespace

extern "C" {

Q_DECL_EXPORT qint16 yvo_setup(QVariantMap* setup, QVariantMap** output)
{
    return tesk::ekm::entry::setUp(g_slot, setup, output);
}

Q_DECL_EXPORT qint16 yvo_invoke(const QVariantMap* message, QVariantMap** output)
{
    return withModule(g_slot, output, [&](EkmModule& module) { return module.invoke(messageOf(message)); });
}

Q_DECL_EXPORT qint16 yvo_book(const QVariantMap* message, yvo_callback callback, void* context, QVariantMap** output)
{
    return withModule(g_slot, output,
                      [&](EkmModule& module) { return module.book(messageOf(message), callback, context); });
}

Q_DECL_EXPORT qint16 yvo_unbook(const QVariantMap* message, yvo_callback callback, QVariantMap** output)
{
    return withModule(g_slot, output, [&](EkmModule& module) {
        return module.unbook(messageOf(message), callback, std::nullopt);
    });
}

// Lets one subscriber of a shared callback leave while the others stay.
Q_DECL_EXPORT qint16 yvo_unbook_context(const QVariantMap* message, yvo_callback callback, void* context,
                                        QVariantMap** output)
{
    return withModule(g_slot, output,
                      [&](EkmModule& module) { return module.unbook(messageOf(message), callback, context); });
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
