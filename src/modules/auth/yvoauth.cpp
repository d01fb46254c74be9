// The C entry points of the auth module.

#include "authmodule.h"
#include "common/extension/authwire.h"

#include "common/extension/moduleslot.h"
#include "common/extension/yvomodule.h"

#include <type_traits>

namespace {

tesk::Extension::ModuleSlot<tesk::auth::AuthModule> g_slot;

qint16 answer(QVariantMap** output, QVariantMap&& map)
{
    const qint16 code = tesk::auth::answerCode(map);
    return tesk::Extension::handOut(output, std::move(map), code);
}

QVariantMap failure(const char* text)
{
    return tesk::auth::failureAnswer(tesk::auth::rc::Failed, QString::fromLatin1(text));
}

} // namespace

extern "C" {

// The setup map is empty and not read. A second setup replaces the first,
// which ends its exchanges in flight.
Q_DECL_EXPORT qint16 yvo_setup(QVariantMap*, QVariantMap** output)
{
    try {
        std::lock_guard<std::mutex> lifecycle(g_slot.lifecycle());
        if (const auto previous = g_slot.replace(std::make_shared<tesk::auth::AuthModule>()))
            previous->shutdown();
        return answer(output, {{tesk::auth::key::rc(), int(tesk::auth::rc::Ok)},
                               {tesk::auth::key::module(), tesk::auth::moduleName()}});
    } catch (...) {
        return answer(output, failure("The auth module could not be set up"));
    }
}

Q_DECL_EXPORT qint16 yvo_invoke(const QVariantMap* message, QVariantMap** output)
{
    try {
        const auto module = g_slot.current();
        if (!module)
            return answer(output, failure("The auth module is not set up"));
        return answer(output, module->invoke(message ? *message : QVariantMap()));
    } catch (...) {
        return answer(output, failure("The auth module failed unexpectedly"));
    }
}

Q_DECL_EXPORT qint16 yvo_book(const QVariantMap*, yvo_callback, void*, QVariantMap** output)
{
    return answer(output, failure("The auth module has no events"));
}

Q_DECL_EXPORT qint16 yvo_unbook(const QVariantMap*, yvo_callback, QVariantMap** output)
{
    return answer(output, failure("The auth module has no events"));
}

Q_DECL_EXPORT void yvo_free(QVariantMap** output)
{
    tesk::Extension::release(output);
}

Q_DECL_EXPORT void yvo_teardown()
{
    try {
        g_slot.teardown();
    } catch (...) {
        // Nothing can be reported from here; the exchanges were asked to end.
    }
}

} // extern "C"

static_assert(std::is_same_v<decltype(&yvo_setup), yvo_setup_fn>);
static_assert(std::is_same_v<decltype(&yvo_invoke), yvo_invoke_fn>);
static_assert(std::is_same_v<decltype(&yvo_book), yvo_book_fn>);
static_assert(std::is_same_v<decltype(&yvo_unbook), yvo_unbook_fn>);
static_assert(std::is_same_v<decltype(&yvo_free), yvo_free_fn>);
static_assert(std::is_same_v<decltype(&yvo_teardown), yvo_teardown_fn>);
