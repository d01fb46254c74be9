// The test build of our engine-kernel module: the product's workings
// (quillon_ekm) and signature set behind entry points that answer from a
// script first (ekmscript.h) and hand everything unscripted to the real
// module, so real resources, stored files and engines work beside scripted
// ones. A script that makes a command throw ends as the module's own failure
// answer, as a throwing engine would. Every accepted booking gets its one
// callback: teardown and the reset answer held and pending scripted answers
// with rc -1, as the real module's teardown answers its own.

#include "ekmscript.h"

#include "modules/ekm/ekmentrypoints.h"

#include "common/extension/yvoentrypoints.h"

#include <optional>

namespace {

using tesk::ekm::EkmModule;
using tesk::ekm::entry::messageOf;
using tesk::ekm::entry::withModule;
namespace key = tesk::ekm::key;

tesk::ekm::entry::Slot g_slot;
ekmtest::ScriptStore g_store(ekmtest::ScriptStore::Unscripted::PassOn);

} // namespace

extern "C" {

Q_DECL_EXPORT qint16 yvo_setup(QVariantMap* setup, QVariantMap** output)
{
    g_store.setUp();
    return tesk::ekm::entry::setUp(g_slot, setup, output);
}

Q_DECL_EXPORT qint16 yvo_invoke(const QVariantMap* message, QVariantMap** output)
{
    const QVariantMap map = messageOf(message);
    const int mid = map.value(key::mid()).toInt();
    if (ekmtest::ScriptStore::isControl(mid)) {
        tesk::ekm::entry::answer(output, g_store.control(mid, map.value(key::input()).toMap()));
        return 0;
    }
    return withModule(g_slot, output, [&](EkmModule& module) {
        std::optional<QVariantMap> scripted = g_store.command(map);
        return scripted ? *std::move(scripted) : module.invoke(map);
    });
}

Q_DECL_EXPORT qint16 yvo_book(const QVariantMap* message, yvo_callback callback, void* context, QVariantMap** output)
{
    const QVariantMap map = messageOf(message);
    return withModule(g_slot, output, [&](EkmModule& module) {
        std::optional<QVariantMap> scripted = g_store.book(map, callback, context);
        return scripted ? *std::move(scripted) : module.book(map, callback, context);
    });
}

Q_DECL_EXPORT qint16 yvo_unbook(const QVariantMap* message, yvo_callback callback, QVariantMap** output)
{
    g_store.unbook(callback, nullptr);
    return withModule(g_slot, output, [&](EkmModule& module) {
        return module.unbook(messageOf(message), callback, std::nullopt);
    });
}

Q_DECL_EXPORT qint16 yvo_unbook_context(const QVariantMap* message, yvo_callback callback, void* context,
                                        QVariantMap** output)
{
    g_store.unbook(callback, context);
    return withModule(g_slot, output,
                      [&](EkmModule& module) { return module.unbook(messageOf(message), callback, context); });
}

Q_DECL_EXPORT void yvo_free(QVariantMap** output)
{
    tesk::Extension::release(output);
}

Q_DECL_EXPORT void yvo_teardown()
{
    g_store.tearDown();
    g_slot.teardownQuietly();
}

} // extern "C"
