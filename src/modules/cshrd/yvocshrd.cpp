// The C entry points of the cshrd module. Each call takes its own reference
// to the current set-up, so teardown can run while other threads are inside;
// teardown returns once their calls have ended.

#include "cshrdmodule.h"

#include "common/extension/cshrdwire.h"
#include "common/extension/moduleslot.h"
#include "common/extension/yvoentrypoints.h"

namespace {

namespace cshrd = tesk::cshrd;

tesk::Extension::ModuleSlot<cshrd::CshrdModule> g_slot;

qint16 answer(QVariantMap** output, QVariantMap&& map)
{
    const qint16 code = qint16(map.value(cshrd::key::rc()).toInt());
    return tesk::Extension::handOut(output, std::move(map), code);
}

QVariantMap failure(qint16 code, const char* text)
{
    return {{cshrd::key::rc(), int(code)}, {cshrd::key::error(), QString::fromLatin1(text)}};
}

} // namespace

extern "C" {

// The set-up map holds "host", "port" and "password". A second set-up
// replaces the first once that one's calls have ended; one that fails keeps
// the set-up there was.
Q_DECL_EXPORT qint16 yvo_setup(QVariantMap* setup, QVariantMap** output)
{
    try {
        QVariantMap result;
        g_slot.setUp([&] { return cshrd::CshrdModule::create(setup ? *setup : QVariantMap(), result); });
        return answer(output, std::move(result));
    } catch (...) {
        return answer(output, failure(cshrd::rc::Failed, "The cshrd module could not be set up"));
    }
}

Q_DECL_EXPORT qint16 yvo_invoke(const QVariantMap* message, QVariantMap** output)
{
    try {
        const auto module = g_slot.current();
        if (!module)
            return answer(output, failure(cshrd::rc::NotRunning, "The cshrd module is not set up"));
        return answer(output, module->invoke(message ? *message : QVariantMap()));
    } catch (...) {
        return answer(output, failure(cshrd::rc::Failed, "The cshrd module failed unexpectedly"));
    }
}

Q_DECL_EXPORT qint16 yvo_book(const QVariantMap*, yvo_callback, void*, QVariantMap** output)
{
    return answer(output, failure(cshrd::rc::NoEvents, "events are not supported by cshrd"));
}

Q_DECL_EXPORT qint16 yvo_unbook(const QVariantMap*, yvo_callback, QVariantMap** output)
{
    return answer(output, failure(cshrd::rc::NoEvents, "events are not supported by cshrd"));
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
