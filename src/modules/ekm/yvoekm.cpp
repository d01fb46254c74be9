// The C entry points of the ekm module. Each call takes its own reference to
// the current set-up, so teardown can run while other threads are inside.

#include "ekmmodule.h"

#include "common/extension/ekmwire.h"
#include "common/extension/moduleslot.h"
#include "common/extension/yvoentrypoints.h"

#include <mutex>
#include <optional>

namespace {

using tesk::ekm::EkmModule;
namespace key = tesk::ekm::key;

tesk::Extension::ModuleSlot<EkmModule> g_slot;

qint16 answer(QVariantMap** output, QVariantMap&& map)
{
    const qint16 code = qint16(map.value(key::rc()).toInt());
    return tesk::Extension::handOut(output, std::move(map), code);
}

QVariantMap failure(const char* text)
{
    return {{key::rc(), int(tesk::ekm::rc::NotRunning)}, {key::error(), QString::fromLatin1(text)}};
}

// Runs the call on the current set-up; a failure answer when there is none
// or the call throws.
template<typename Call>
qint16 withModule(QVariantMap** output, Call&& call)
{
    try {
        const std::shared_ptr<EkmModule> module = g_slot.current();
        if (!module)
            return answer(output, failure("The ekm module is not set up"));
        return answer(output, call(*module));
    } catch (...) {
        return answer(output, failure("The ekm module failed unexpectedly"));
    }
}

QVariantMap messageOf(const QVariantMap* message)
{
    return message ? *message : QVariantMap();
}

} // namespace

extern "C" {

// A second setup replaces the first, which answers its pending requests.
Q_DECL_EXPORT qint16 yvo_setup(QVariantMap* setup, QVariantMap** output)
{
    try {
        QVariantMap result;
        g_slot.setUp([&] { return EkmModule::create(setup ? *setup : QVariantMap(), &result); });
        return answer(output, std::move(result));
    } catch (...) {
        return answer(output, failure("The ekm module could not be set up"));
    }
}

Q_DECL_EXPORT qint16 yvo_invoke(const QVariantMap* message, QVariantMap** output)
{
    return withModule(output, [&](EkmModule& module) { return module.invoke(messageOf(message)); });
}

Q_DECL_EXPORT qint16 yvo_book(const QVariantMap* message, yvo_callback callback, void* context, QVariantMap** output)
{
    return withModule(output, [&](EkmModule& module) { return module.book(messageOf(message), callback, context); });
}

Q_DECL_EXPORT qint16 yvo_unbook(const QVariantMap* message, yvo_callback callback, QVariantMap** output)
{
    return withModule(output,
                      [&](EkmModule& module) { return module.unbook(messageOf(message), callback, std::nullopt); });
}

// Lets one subscriber of a shared callback leave while the others stay.
Q_DECL_EXPORT qint16 yvo_unbook_context(const QVariantMap* message, yvo_callback callback, void* context,
                                        QVariantMap** output)
{
    return withModule(output, [&](EkmModule& module) { return module.unbook(messageOf(message), callback, context); });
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
