// The C entry points of the mqrb module. Each call takes its own reference
// to the current set-up, so teardown can run while other threads are inside;
// teardown returns once the set-up's connection thread has ended.

#include "mqrbmodule.h"

#include "common/extension/moduleslot.h"
#include "common/extension/mqrbwire.h"
#include "common/extension/yvoentrypoints.h"

namespace {

namespace mqrb = tesk::mqrb;

tesk::Extension::ModuleSlot<mqrb::MqrbModule> g_slot;

qint16 answer(QVariantMap** output, QVariantMap&& map)
{
    const qint16 code = qint16(map.value(mqrb::key::rc()).toInt());
    return tesk::Extension::handOut(output, std::move(map), code);
}

QVariantMap failure(qint16 code, const char* text)
{
    return {{mqrb::key::rc(), int(code)}, {mqrb::key::error(), QString::fromLatin1(text)}};
}

QVariantMap notSetUp()
{
    return failure(mqrb::rc::NotRunning, "The mqrb module is not set up");
}

} // namespace

extern "C" {

// The set-up map holds "server", "port", "username", "password", "secure",
// "deployment_id" and, optionally, "longest_reconnect_pause_ms". A second set-up replaces the first, whose connection
// ends; one that fails keeps the set-up there was.
Q_DECL_EXPORT qint16 yvo_setup(QVariantMap* setup, QVariantMap** output)
{
    try {
        QVariantMap result;
        g_slot.setUp([&] { return mqrb::MqrbModule::create(setup ? *setup : QVariantMap(), result); });
        return answer(output, std::move(result));
    } catch (...) {
        return answer(output, failure(mqrb::rc::Failed, "The mqrb module could not be set up"));
    }
}

Q_DECL_EXPORT qint16 yvo_invoke(const QVariantMap* message, QVariantMap** output)
{
    try {
        const auto module = g_slot.current();
        if (!module)
            return answer(output, notSetUp());
        return answer(output, module->invoke(message ? *message : QVariantMap()));
    } catch (...) {
        return answer(output, failure(mqrb::rc::Failed, "The mqrb module failed unexpectedly"));
    }
}

Q_DECL_EXPORT qint16 yvo_book(const QVariantMap* message, yvo_callback callback, void* context, QVariantMap** output)
{
    try {
        const auto module = g_slot.current();
        if (!module)
            return answer(output, notSetUp());
        return answer(output, module->book(message ? *message : QVariantMap(), callback, context));
    } catch (...) {
        return answer(output, failure(mqrb::rc::Failed, "The mqrb module failed unexpectedly"));
    }
}

Q_DECL_EXPORT qint16 yvo_unbook(const QVariantMap* message, yvo_callback callback, QVariantMap** output)
{
    try {
        const auto module = g_slot.current();
        if (!module)
            return answer(output, notSetUp());
        return answer(output, module->unbook(message ? *message : QVariantMap(), callback, nullptr));
    } catch (...) {
        return answer(output, failure(mqrb::rc::Failed, "The mqrb module failed unexpectedly"));
    }
}

Q_DECL_EXPORT qint16 yvo_unbook_context(const QVariantMap* message, yvo_callback callback, void* context,
                                        QVariantMap** output)
{
    try {
        const auto module = g_slot.current();
        if (!module)
            return answer(output, notSetUp());
        return answer(output, module->unbook(message ? *message : QVariantMap(), callback, context));
    } catch (...) {
        return answer(output, failure(mqrb::rc::Failed, "The mqrb module failed unexpectedly"));
    }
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
