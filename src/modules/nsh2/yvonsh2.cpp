// The C entry points of the nsh2 module. Each call takes its own reference
// to the current set-up, so teardown can run while other threads are inside;
// teardown returns once every open stream has been ended and the module's
// threads joined.

#include "nsh2module.h"

#include "common/extension/moduleslot.h"
#include "common/extension/nsh2wire.h"
#include "common/extension/yvoentrypoints.h"

namespace {

namespace nsh2 = tesk::nsh2;

tesk::Extension::ModuleSlot<nsh2::Nsh2Module> g_slot;

qint16 answer(QVariantMap** output, QVariantMap&& map)
{
    const qint16 code = qint16(map.value(nsh2::key::rc()).toInt());
    return tesk::Extension::handOut(output, std::move(map), code);
}

QVariantMap failure(qint16 code, const char* text)
{
    return {{nsh2::key::rc(), int(code)}, {nsh2::key::error(), QString::fromLatin1(text)}};
}

QVariantMap notRunning()
{
    return failure(nsh2::rc::NotRunning, "The nsh2 module is not set up");
}

QVariantMap unexpected()
{
    return failure(nsh2::rc::Failed, "The nsh2 module failed unexpectedly");
}

} // namespace

extern "C" {

// The set-up map holds "host" (the shared folder's root) and
// "worker_count". A second set-up replaces the first, whose streams are
// ended; one that fails keeps the set-up there was.
Q_DECL_EXPORT qint16 yvo_setup(QVariantMap* setup, QVariantMap** output)
{
    try {
        QVariantMap result;
        g_slot.setUp([&] { return nsh2::Nsh2Module::create(setup ? *setup : QVariantMap(), result); });
        return answer(output, std::move(result));
    } catch (...) {
        return answer(output, failure(nsh2::rc::Failed, "The nsh2 module could not be set up"));
    }
}

Q_DECL_EXPORT qint16 yvo_invoke(const QVariantMap* message, QVariantMap** output)
{
    try {
        const auto module = g_slot.current();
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
        const auto module = g_slot.current();
        if (!module)
            return answer(output, notRunning());
        return answer(output, module->book(message ? *message : QVariantMap(), callback, context));
    } catch (...) {
        return answer(output, unexpected());
    }
}

Q_DECL_EXPORT qint16 yvo_unbook(const QVariantMap* message, yvo_callback callback, QVariantMap** output)
{
    try {
        const auto module = g_slot.current();
        if (!module)
            return answer(output, notRunning());
        return answer(output, module->unbook(message ? *message : QVariantMap(), callback));
    } catch (...) {
        return answer(output, unexpected());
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
