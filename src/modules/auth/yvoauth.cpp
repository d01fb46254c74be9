// The C entry points of the auth module.

#include "authmodule.h"
#include "common/extension/authwire.h"

#include "common/extension/moduleslot.h"
#include "common/extension/yvoentrypoints.h"


namespace {

// Shared by set-up, invoke and teardown, so the module lives from one call to the next.
tesk::Extension::ModuleSlot<tesk::auth::AuthModule> g_slot;

qint16 answer(QVariantMap** output, QVariantMap&& map)
{
    // Read before the map is given away in the next statement.
    const qint16 code = tesk::auth::answerCode(map);
    return tesk::Extension::handOut(output, std::move(map), code);
}

QVariantMap failure(const char* text)
{
    return tesk::auth::failureAnswer(tesk::auth::rc::Failed, QString::fromLatin1(text));
}

} // namespace

extern "C" {

// The setup map may hold "allow_aes_cbc". A second setup replaces the
// first, which ends its exchanges in flight.
Q_DECL_EXPORT qint16 yvo_setup(QVariantMap* setup, QVariantMap** output)
{
    // The callers come in through a C interface, which no exception may cross; a failure becomes
    // an ordinary answer instead.
    try {
        // A null setup map counts as the flag being off.
        const bool allowAesCbc = setup && setup->value(tesk::auth::setting::allowAesCbc()).toBool();
        g_slot.setUp([allowAesCbc] { return std::make_shared<tesk::auth::AuthModule>(allowAesCbc); });
        return answer(output, {{tesk::auth::key::rc(), int(tesk::auth::rc::Ok)},
                               {tesk::auth::key::module(), tesk::auth::moduleName()}});
    } catch (...) {
        return answer(output, failure("The auth module could not be set up"));
    }
}

Q_DECL_EXPORT qint16 yvo_invoke(const QVariantMap* message, QVariantMap** output)
{
    try {
        // Kept in a local for the whole call. It is null before a set-up, and the caller then gets
        // an answer saying so.
        const auto module = g_slot.current();
        if (!module)
            return answer(output, failure("The auth module is not set up"));
        // A null message is passed on as an empty map, so the module itself decides how to answer
        // it.
        return answer(output, module->invoke(message ? *message : QVariantMap()));
    } catch (...) {
        return answer(output, failure("The auth module failed unexpectedly"));
    }
}

Q_DECL_EXPORT qint16 yvo_book(const QVariantMap*, yvo_callback, void*, QVariantMap** output)
{
    // The callback is neither kept nor called; the caller still gets an answer map.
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
    g_slot.teardownQuietly();
}

} // extern "C"
