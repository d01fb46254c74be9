// A scriptable stand-in for the engine-kernel module, loaded through the
// extension manager like the real one; it runs no real code. Its control
// messages are those of ekmscript.h. Unscripted commands and bookings succeed
// with rc 0. Nothing is delivered after yvo_teardown; yvo_setup starts
// afresh.

#include "ekmscript.h"

#include "common/extension/ekmwire.h"
#include "common/extension/moduleslot.h"
#include "common/extension/yvoentrypoints.h"

namespace {

namespace key = tesk::ekm::key;

ekmtest::ScriptStore g_store(ekmtest::ScriptStore::Unscripted::AnswerOk);

qint16 answer(QVariantMap** output, QVariantMap&& map)
{
    const qint16 code = qint16(map.value(key::rc()).toInt());
    return tesk::Extension::handOut(output, std::move(map), code);
}

} // namespace

extern "C" {

Q_DECL_EXPORT qint16 yvo_setup(QVariantMap*, QVariantMap** output)
{
    g_store.setUp();
    return answer(output, {{key::rc(), 0}});
}

Q_DECL_EXPORT qint16 yvo_invoke(const QVariantMap* message, QVariantMap** output)
{
    const int mid = message->value(key::mid()).toInt();
    if (ekmtest::ScriptStore::isControl(mid)) {
        answer(output, g_store.control(mid, message->value(key::input()).toMap()));
        return 0;
    }
    return answer(output, *g_store.command(*message));
}

Q_DECL_EXPORT qint16 yvo_book(const QVariantMap* message, yvo_callback callback, void* context, QVariantMap** output)
{
    return answer(output, *g_store.book(*message, callback, context));
}

Q_DECL_EXPORT qint16 yvo_unbook(const QVariantMap* message, yvo_callback callback, QVariantMap** output)
{
#ifdef SCRIPTED_RECORDS_UNBOOKINGS
    g_store.recordUnbooking(*message);
    g_store.unbook(callback, nullptr);
#else
    Q_UNUSED(message)
    Q_UNUSED(callback)
#endif
    return answer(output, {{key::rc(), 0}});
}

Q_DECL_EXPORT void yvo_free(QVariantMap** output)
{
    tesk::Extension::release(output);
}

Q_DECL_EXPORT void yvo_teardown()
{
    g_store.tearDown();
}

} // extern "C"
